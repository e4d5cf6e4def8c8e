// Diagram rendering for the presentation page. The library (about three megabytes with its parts) is loaded
// the first time a diagram is drawn, never with the page.
import type { Mermaid } from 'mermaid';
import { sanitizeSvg } from '$lib/format/svg';

let loading: Promise<Mermaid> | null = null;

// The diagram source comes from the agent: strict mode encodes markup in labels and ignores click
// directives; plain SVG text labels keep HTML out of the drawing altogether.
export const MERMAID_CONFIG = {
  startOnLoad: false,
  theme: 'dark',
  securityLevel: 'strict',
  htmlLabels: false,
  flowchart: { htmlLabels: false },
  // a failed diagram is reported by the component, not drawn as an error picture into the page
  suppressErrorRendering: true
} as const;

function load(): Promise<Mermaid> {
  if (!loading) {
    loading = import('mermaid').then((m) => {
      m.default.initialize(MERMAID_CONFIG);
      return m.default;
    });
    // a failed load may work on the next diagram
    loading.catch(() => (loading = null));
  }
  return loading;
}

/** Renders the source under the element id; resolves with the cleaned SVG text. */
export async function renderDiagram(id: string, code: string): Promise<string> {
  const mermaid = await load();
  const { svg } = await mermaid.render(id, code);
  return sanitizeSvg(svg);
}
