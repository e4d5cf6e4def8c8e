// Signature of a failed tool's output: equal for outputs that differ only in paths, ids, numbers,
// white space or letter case, so repeated failures can be counted as one error.

export function normalizeErrorText(output: string): string {
  return output
    .slice(0, 200)
    .replace(/\/[A-Za-z0-9_/.-]+/g, '<PATH>')
    .replace(/[0-9a-fA-F]{8}-[0-9a-fA-F]{4}/g, '<UUID>')
    .replace(/[0-9]+/g, '<N>')
    .replace(/\s+/g, ' ')
    .trim()
    .toLowerCase();
}

export function errorSignature(output: string): string {
  const text = normalizeErrorText(output);
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0;
  return `err_${Math.abs(h).toString(36)}`;
}
