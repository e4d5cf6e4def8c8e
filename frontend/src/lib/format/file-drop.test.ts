import { describe, expect, it } from 'vitest';
import { formatFileSize } from './numbers';
import { dropKind, dropRequest, fenceLanguage, imagePiece, textPiece, tooLargePiece } from './file-drop';

describe('file drop texts', () => {
  it.each([
    ['main.PY', 'python'],
    ['app.test.ts', 'typescript'],
    ['config.yml', 'yaml'],
    ['Makefile', 'Makefile'],
    ['notes.txt', 'txt'],
    ['archive.TAR', 'TAR'],
    ['.env', 'env']
  ])('%s is fenced as %s', (name, language) => {
    expect(fenceLanguage(name)).toBe(language);
  });

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [600_000, '585.9 KB'],
    [1_048_576, '1.0 MB'],
    [3 * 1_048_576 + 104_858, '3.1 MB']
  ])('%d bytes are %s', (bytes, text) => {
    expect(formatFileSize(bytes)).toBe(text);
  });

  it('sorts files by kind: images whatever their size, text up to 500,000 bytes', () => {
    expect(dropKind({ name: 'a.png', size: 3_000_000, type: 'image/png' })).toBe('image');
    expect(dropKind({ name: 'a.log', size: 500_000, type: 'text/plain' })).toBe('text');
    expect(dropKind({ name: 'a.log', size: 500_001, type: '' })).toBe('too-large');
  });

  it('builds the pieces and the request', () => {
    const code = textPiece({ name: 'main.rs', size: 12, type: '' }, 'fn main() {}');
    expect(code).toBe('📎 **main.rs** (12 B)\n```rust\nfn main() {}\n```');
    const big = tooLargePiece({ name: 'x.log', size: 600_000, type: 'text/plain' });
    expect(big).toBe(
      '📎 **x.log** (585.9 KB) — Datei zu groß für direkten Chat (max 500KB). Bitte über Dateipfad referenzieren.'
    );
    const image = imagePiece({ name: 'b.png', size: 2048, type: 'image/png' }, 'data:image/png;base64,AAAA');
    expect(image).toBe('📎 **b.png** (2.0 KB, image/png)\n\n![b.png](data:image/png;base64,AAAA)');
    expect(dropRequest([code])).toBe(`Ich habe dir Datei in den Chat gezogen. Analysiere bitte:\n\n${code}`);
    expect(dropRequest([code, big, image])).toBe(
      `Ich habe dir 3 Dateien in den Chat gezogen. Analysiere bitte:\n\n${code}\n\n---\n\n${big}\n\n---\n\n${image}`
    );
  });
});
