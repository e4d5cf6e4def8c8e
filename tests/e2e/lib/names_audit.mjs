// The names a screen reader hears, as WebKit computes them (WebDriver's "Get Computed Label" and "Get
// Computed Role"): every control in sight has a name with a letter in it (an emoji alone is no name), every
// field a label of its own (a placeholder is no label), every tab the panel it controls and that panel the
// tab as its name. Controls seen in an earlier pass are not asked again, so passes over the views of one
// window cost what each view adds.
//
//   const findings = await auditNames(app);   // [] when all is well; else { element, problem } entries

const CONTROLS =
  'a[href], button, input:not([type="hidden"]), select, textarea, [tabindex], [role="button"], [role="tab"], [role="option"], [role="separator"], [role="combobox"]';

export async function auditNames(app) {
  // the page marks what it has not looked at yet and checks what it can see without the browser's names
  const page = await app.exec(
    `const seen = (window.__namesSeen ||= new WeakSet());
     const describe = (el) => {
       const cls = [...el.classList].filter((c) => !c.startsWith('svelte-')).slice(0, 2).join('.');
       const text = (el.getAttribute('aria-label') || el.getAttribute('title') || el.textContent || '').trim().replace(/\\s+/g, ' ').slice(0, 30);
       return el.tagName.toLowerCase() + (cls ? '.' + cls : '') + (text ? ' "' + text + '"' : '');
     };
     const shown = (el) => el.checkVisibility({ visibilityProperty: true }) && el.getClientRects().length > 0;
     const problems = [];
     let n = 0;
     for (const el of document.querySelectorAll(arguments[0])) {
       if (seen.has(el) || !shown(el) || el.closest('[aria-hidden="true"]')) continue;
       seen.add(el);
       el.setAttribute('data-names-probe', String(n++));
       if (el.matches('input, select, textarea') && el.labels.length === 0 && !el.getAttribute('aria-label')?.trim() && !el.hasAttribute('aria-labelledby'))
         problems.push({ element: describe(el), problem: 'Feld ohne Beschriftung' });
       if (el.getAttribute('role') === 'tab') {
         const panel = document.getElementById(el.getAttribute('aria-controls') || '');
         if (!panel || panel.getAttribute('role') !== 'tabpanel') problems.push({ element: describe(el), problem: 'Tab ohne Panel' });
         else if (el.getAttribute('aria-selected') === 'true' && panel.getAttribute('aria-labelledby') !== el.id)
           problems.push({ element: describe(el), problem: 'Panel nicht nach dem Tab benannt' });
       }
       if (el.getAttribute('role') === 'option' && !el.closest('[role="listbox"]')) problems.push({ element: describe(el), problem: 'Eintrag ohne Liste' });
     }
     return { problems, descriptions: [...document.querySelectorAll('[data-names-probe]')].map(describe) };`,
    CONTROLS,
  );
  const found = [...page.problems];
  const elements = await app.wd('POST', '/elements', { using: 'css selector', value: '[data-names-probe]' });
  for (const [i, ref] of elements.entries()) {
    const id = Object.values(ref)[0];
    const label = await app.wd('GET', `/element/${id}/computedlabel`);
    if (!/\p{L}/u.test(label ?? '')) {
      const role = await app.wd('GET', `/element/${id}/computedrole`);
      found.push({ element: page.descriptions[i], problem: `kein Name in Worten (${role}: "${label ?? ''}")` });
    }
  }
  await app.exec("document.querySelectorAll('[data-names-probe]').forEach((el) => el.removeAttribute('data-names-probe'));");
  return found;
}
