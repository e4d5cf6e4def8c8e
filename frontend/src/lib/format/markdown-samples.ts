// Agent answers for the Markdown tests: pieces of every construct (those that reach across blank lines
// among them), joined at random into whole answers.

export const PIECES = [
  'Ein Absatz mit **fett**, `code <div>` und [Link](https://example.org).',
  'Zeile eins\nZeile zwei mit _kursiv_ und ~~weg~~',
  '## Überschrift',
  '- eins\n- zwei\n- [x] drei',
  '- lose eins\n\n- lose zwei',
  '1. erst\n2. dann\n\n3. danach',
  '- Punkt\n\n  Fortsetzung des Punkts\n\n- nächster',
  '```js\nconst a = 1;\n\nconst b = "<div>";\n```',
  '~~~\n```\ninnen\n\n~~~',
  '````md\n```\nverschachtelt\n```\n\n````',
  '    eingerückter Code\n\n    nach der Leerzeile',
  '> Zitat\n> zweite Zeile',
  '| a | b |\n|:-|-:|\n| 1 | 2 |',
  '<details>\n<summary>Mehr</summary>\n\nInnen **md**\n\n</details>',
  '<div>\n\nText im div\n\n</div>',
  '<!-- Kommentar\n\nüber Zeilen -->',
  '<pre>\n\nvor\n\n</pre>',
  'Text mit <b>fett offen',
  'und </b> wieder zu',
  'Vec<String> und Option<T> im Text',
  '<https://example.org/autolink> und <a@b.de>',
  '---',
  'Ein [Verweis][ref] im Text',
  '[ref]: https://example.org/ref',
  '<script>alert(1)</script> danach',
  '<img src=x onerror="alert(1)">',
  'Lass mich das prüfen\nZeile 1\nZeile 2\n\nZeile 3\nZeile 4\nZeile 5',
  'Hmm\na\nb\nc\nd\ne',
  '## Ergebnis\nText',
  'Absatz mit `langem\nCode über Zeilen` und <span>x</span>',
  '* Stern\n+ Plus',
  'Satz\r\nmit CRLF\r\n\r\nund mehr',
  '<div>x `<b>` y</div>',
  'a `b\n<div>c` d',
  '<!DOCTYPE html\n\n>',
  'Titel\n=====',
  'Untertitel\nüber zwei Zeilen\n---',
  'Text\n  ===  \nweiter',
  '> Zitat mit\nfauler Fortsetzung',
  '  > eingerückt\n> > verschachtelt\n>\n> nach leerer Zitatzeile',
  'Text\n> Zitat unterbricht',
  '- Punkt\n  ===',
  '```\nnie geschlossen'
];
export const JOINERS = ['\n\n', '\n', '\n\n\n', '\n \n'];

// A small seeded generator, so a failure can be repeated.
export function random(seed: number) {
  let s = seed >>> 0;
  return (n: number) => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s % n;
  };
}

export function answer(pick: (n: number) => number): string {
  let text = PIECES[pick(PIECES.length)];
  for (let k = pick(12); k > 0; k--) text += JOINERS[pick(JOINERS.length)] + PIECES[pick(PIECES.length)];
  return text;
}

