/** The entry `step` places from `index` in a list of `count`, wrapping from the last to the first and back. */
export function wrapIndex(index: number, step: number, count: number): number {
  if (count <= 0) return 0;
  return (((index + step) % count) + count) % count;
}
