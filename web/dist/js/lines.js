// How much output the page keeps: the last lines, and the last error lines
// apart, so that a flood of prints does not push the errors out.

export const MAX_LINES = 4000;
export const MAX_ERROR_LINES = 1000;

// The newest of `items` (in order) that the caps keep, and how many older
// ones fall out. `classOf` gives "line", "error", or null for an item that
// always stays.
export function keepNewest(items, classOf) {
  const counts = { line: 0, error: 0 };
  for (const item of items) {
    const c = classOf(item);
    if (c) counts[c] += 1;
  }
  const excess = { line: counts.line - MAX_LINES, error: counts.error - MAX_ERROR_LINES };
  if (excess.line <= 0 && excess.error <= 0) return { kept: items, dropped: 0 };
  const kept = [];
  let dropped = 0;
  for (const item of items) {
    const c = classOf(item);
    if (c && excess[c] > 0) {
      excess[c] -= 1;
      dropped += 1;
    } else {
      kept.push(item);
    }
  }
  return { kept, dropped };
}
