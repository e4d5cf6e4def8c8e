// Files dropped on the chat become one request in the input: text files as fenced code, images inline.
import { formatFileSize } from './numbers';

/** The largest non-image file whose content goes into the input. */
export const MAX_TEXT_FILE_BYTES = 500_000;

export const codeFenceLanguages: Record<string, string> = {
  ts: 'typescript',
  js: 'javascript',
  py: 'python',
  rs: 'rust',
  svelte: 'svelte',
  html: 'html',
  css: 'css',
  json: 'json',
  yaml: 'yaml',
  yml: 'yaml',
  toml: 'toml',
  md: 'markdown',
  sh: 'bash',
  sql: 'sql',
  php: 'php',
  nix: 'nix',
  xml: 'xml',
  vue: 'vue',
  tsx: 'tsx',
  jsx: 'jsx',
  go: 'go',
  java: 'java'
};

/** The part after the last "." (the whole name without one), as the fence's language. */
export function fenceLanguage(name: string): string {
  const dot = name.lastIndexOf('.');
  const ext = dot >= 0 ? name.slice(dot + 1) : name;
  return codeFenceLanguages[ext.toLowerCase()] ?? ext;
}

export interface DroppedFile {
  name: string;
  size: number;
  type: string;
}

/** The kind of piece a file gives, before anything is read. */
export function dropKind(file: DroppedFile): 'image' | 'too-large' | 'text' {
  if (file.type.startsWith('image/')) return 'image';
  return file.size > MAX_TEXT_FILE_BYTES ? 'too-large' : 'text';
}

export function imagePiece(file: DroppedFile, dataUrl: string): string {
  return `📎 **${file.name}** (${formatFileSize(file.size)}, ${file.type})\n\n![${file.name}](${dataUrl})`;
}

export function tooLargePiece(file: DroppedFile): string {
  return `📎 **${file.name}** (${formatFileSize(file.size)}) — Datei zu groß für direkten Chat (max 500KB). Bitte über Dateipfad referenzieren.`;
}

export function textPiece(file: DroppedFile, content: string): string {
  const fence = '```';
  return `📎 **${file.name}** (${formatFileSize(file.size)})\n${fence}${fenceLanguage(file.name)}\n${content}\n${fence}`;
}

export function unreadablePiece(file: DroppedFile, error: unknown): string {
  return `📎 **${file.name}** — Fehler beim Lesen: ${error}`;
}

export function dropRequest(pieces: string[]): string {
  const count = pieces.length > 1 ? `${pieces.length} Dateien` : 'Datei';
  return `Ich habe dir ${count} in den Chat gezogen. Analysiere bitte:\n\n${pieces.join('\n\n---\n\n')}`;
}
