import { beforeEach, describe, expect, it, vi } from 'vitest';

const lib = vi.hoisted(() => ({
  loaded: 0,
  initialize: vi.fn(),
  render: vi.fn(async (id: string, _code: string) => ({
    svg: `<svg id="${id}"><text>ok</text><script>window.__pwned = 1</script></svg>`
  }))
}));

vi.mock('mermaid', () => {
  lib.loaded++;
  return { default: { initialize: lib.initialize, render: lib.render } };
});

describe('diagram rendering', () => {
  beforeEach(() => {
    lib.render.mockClear();
  });

  it('loads the library on the first diagram only, initialised once in strict mode, and cleans the SVG', async () => {
    const { renderDiagram } = await import('./mermaid');
    expect(lib.loaded).toBe(0);

    const first = await renderDiagram('mermaid-a', 'graph TD; A-->B');
    const second = await renderDiagram('mermaid-b', 'graph TD; B-->C');
    expect(lib.loaded).toBe(1);
    expect(lib.initialize).toHaveBeenCalledTimes(1);
    expect(lib.initialize.mock.calls[0][0]).toMatchObject({
      startOnLoad: false,
      theme: 'dark',
      securityLevel: 'strict',
      htmlLabels: false,
      flowchart: { htmlLabels: false }
    });
    expect(lib.render.mock.calls.map((c) => c.slice(0, 2))).toEqual([
      ['mermaid-a', 'graph TD; A-->B'],
      ['mermaid-b', 'graph TD; B-->C']
    ]);
    for (const svg of [first, second]) {
      expect(svg).toContain('<text>ok</text>');
      expect(svg).not.toContain('script');
    }
  });

  it('passes a render failure on', async () => {
    const { renderDiagram } = await import('./mermaid');
    lib.render.mockRejectedValueOnce(new Error('Parse error on line 1'));
    await expect(renderDiagram('mermaid-c', 'graph ???')).rejects.toThrow('Parse error on line 1');
  });
});
