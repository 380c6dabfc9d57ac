// Counts in words: "1 frame", "2 frames".

export function plural(count, one, many = `${one}s`) {
  return `${count} ${count === 1 ? one : many}`;
}
