import { afterEach, describe, expect, it, vi } from 'vitest';
import { downloadText } from './download';

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('downloadText', () => {
  it('clicks a link to the file and releases the file only once the webview has had time to read it', async () => {
    vi.useFakeTimers();
    let blob: Blob | undefined;
    const create = vi.fn((b: Blob) => ((blob = b), 'blob:datei'));
    const revoke = vi.fn();
    Object.assign(URL, { createObjectURL: create, revokeObjectURL: revoke });
    const clicked: [string, string][] = [];
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push([this.href, this.download]);
    });
    downloadText('{"a":1}', 'probe.json', 'application/json');
    expect(clicked).toEqual([['blob:datei', 'probe.json']]);
    expect(blob!.type).toBe('application/json');
    expect(await blob!.text()).toBe('{"a":1}');
    await vi.advanceTimersByTimeAsync(59_000);
    expect(revoke).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(revoke).toHaveBeenCalledWith('blob:datei');
  });
});
