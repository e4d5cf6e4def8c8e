import { describe, expect, it } from 'vitest';
import { renderMessageHtml } from './markdown';

// Anything in the rendered HTML that names another host as a source (not as a link target).
const FETCHES = /\s(src|srcset|poster|background)\s*=\s*["']?\s*(https?:)?\/\/|url\s*\(/i;

describe('rendered answers load nothing from other hosts', () => {
  it.each([
    ['markdown image', '![Logo](https://tracker.example/p.png?d=geheim)'],
    ['html image', '<img src="http://tracker.example/a.gif" alt="a">'],
    ['protocol-relative image', '<img src="//tracker.example/a.gif">'],
    ['srcset', '<img src="data:image/png;base64,AAAA" srcset="https://tracker.example/2x.png 2x">'],
    ['style url', '<span style="background:url(https://tracker.example/bg.png)">x</span>'],
    ['escaped style url', '<span style="background:u\\72l(https://tracker.example/bg.png)">x</span>'],
    ['image-set', '<div style="background-image: image-set(\'https://tracker.example/i.png\' 1x)">x</div>'],
    ['video poster', '<video poster="https://tracker.example/p.png" src="https://tracker.example/v.mp4"></video>'],
    ['audio', '<audio src="https://tracker.example/a.mp3" autoplay></audio>'],
    ['picture source', '<picture><source srcset="https://tracker.example/s.webp"><img src="https://tracker.example/i.png"></picture>'],
    ['svg image', '<svg><image href="https://tracker.example/s.png"></image></svg>'],
    ['table background', '<table background="https://tracker.example/t.png"><tr><td>x</td></tr></table>'],
    ['input image', '<input type="image" src="https://tracker.example/i.png">']
  ])('%s', (_name, md) => {
    const html = renderMessageHtml(md);
    expect(html).not.toMatch(FETCHES);
    expect(html).not.toMatch(/<(img|video|audio|source|picture|image)\b[^>]*tracker/i);
  });

  it('shows a remote image as a link to it, with its alternative text', () => {
    const html = renderMessageHtml('Siehe ![Diagramm](https://example.org/d.png)');
    const box = document.createElement('div');
    box.innerHTML = html;
    const a = box.querySelector('a.remote-image-link') as HTMLAnchorElement;
    expect(a.getAttribute('href')).toBe('https://example.org/d.png');
    expect(a.textContent).toBe('🖼️ Diagramm');
    expect(a.target).toBe('_blank');
    expect(box.querySelector('img')).toBeNull();
  });

  it('keeps dropped images (data: URLs)', () => {
    const data = 'data:image/png;base64,iVBORw0KGgo=';
    const html = renderMessageHtml(`📎 **bild.png**\n\n![bild.png](${data})`);
    expect(html).toContain(`<img src="${data}" alt="bild.png">`);
  });
});
