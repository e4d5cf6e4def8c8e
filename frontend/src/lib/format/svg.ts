// Diagram SVG made from the agent's text, cleaned before it goes into a page.
import DOMPurify from 'dompurify';

/**
 * Keeps SVG shapes, text and the diagram's own style sheet; drops scripts, event handlers, foreignObject
 * (HTML inside the drawing), `use` references and javascript: links.
 */
export function sanitizeSvg(svg: string): string {
  return DOMPurify.sanitize(svg, { USE_PROFILES: { svg: true, svgFilters: true } });
}
