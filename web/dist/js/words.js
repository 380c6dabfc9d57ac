// Counts, lists and times in words: "1 frame", "2 frames", "a, b and c", "4 s".

export function plural(count, one, many = `${one}s`) {
  return `${count} ${count === 1 ? one : many}`;
}

// A time taken so far: "4 s", then "1:05".
export function elapsedText(ms) {
  const s = Math.floor(Math.max(ms, 0) / 1000);
  return s < 60 ? `${s} s` : `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// Names in a sentence: "a", "a and b", "a, b and c".
export function listText(names) {
  return names.length <= 1 ? names.join("") : `${names.slice(0, -1).join(", ")} and ${names.at(-1)}`;
}
