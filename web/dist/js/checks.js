// What the export forms can tell before they send: the server would refuse
// these values, or ffmpeg would fail on them after every frame was rendered.
// The server keeps its own checks; these only save the wait.

import { plural } from "./words.js";

// The video export takes the name as it is; the sequence exports trim blanks first.
export function fileNameProblem(name, { trimmed }) {
  const used = trimmed ? name.trim() : name;
  if (used === "") return trimmed && name !== "" ? "a file name of blanks alone is not one" : "a file name is needed";
  for (const bad of ["/", "\\", ":"]) {
    if (used.includes(bad)) return `a file name cannot contain “${bad}”: the file goes straight into exports/`;
  }
  if (used.includes("..")) return "a file name cannot contain “..”";
  return null;
}

// Every codec but vp9 is encoded to 4:2:0 colour, which wants even sides.
export function needsEvenSize(codec) {
  return codec !== "vp9";
}

// Problems of a video's size: `size` is the width and height asked for, or
// null for each scene's own size, of which `sceneSizes` lists the known ones
// ({ label, width, height }).
export function sizeProblems(codec, size, sceneSizes) {
  if (!needsEvenSize(codec)) return [];
  const problems = [];
  if (size) {
    if (size.width % 2) problems.push({ name: "width", message: `${codec} needs an even width: ${size.width} is odd` });
    if (size.height % 2) problems.push({ name: "height", message: `${codec} needs an even height: ${size.height} is odd` });
    return problems;
  }
  const odd = sceneSizes.find((s) => s.width % 2 || s.height % 2);
  if (odd) {
    const message = `${odd.label} is ${odd.width} × ${odd.height}: ${codec} needs an even width and height; `
      + "give an even size here, or choose vp9";
    problems.push({ name: odd.width % 2 ? "width" : "height", message });
  }
  return problems;
}

// Problems of the current animation's video: `animation` is the loaded tree
// message (null when none is loaded) and `sizes` its scenes' sizes, when known.
export function videoProblems(values, animation, sizes) {
  const problems = [];
  const name = fileNameProblem(values.filename, { trimmed: false });
  if (name) problems.push({ name: "filename", message: name });
  const size = values.width > 0 && values.height > 0 ? { width: values.width, height: values.height } : null;
  let scenes = sizes ? sizes.map((s, i) => ({ ...s, label: `scene ${i}` })) : [];
  if (animation) {
    const count = animation.scenes.length;
    const index = values.scene_index;
    if (index !== null && index !== undefined && index >= count) {
      problems.push({
        name: "scene_index",
        message: count ? `the animation has ${plural(count, "scene")}: 0–${count - 1}` : "the animation has no scene",
      });
    } else {
      const scene = index === null || index === undefined ? null : animation.scenes[index];
      const frames = scene ? scene.frame_count : animation.frame_count;
      const last = Math.max(frames - 1, 0);
      const range = `${scene ? `scene ${index}` : "the animation"} has frames 0–${last}`;
      const from = values.from_frame;
      const to = values.to_frame;
      // Only the scenes that the frames exported belong to: global frames run through the scenes in turn.
      const first = Math.min(from ?? 0, last);
      const end = Math.min(to ?? last, last);
      let start = 0;
      const covered = animation.scenes.map((s, i) => {
        const inRange = scene ? i === index : start <= end && start + Math.max(s.frame_count, 1) - 1 >= first;
        start += s.frame_count;
        return inRange;
      });
      scenes = scenes.filter((_, i) => covered[i]);
      if (from !== null && from !== undefined && from > last) problems.push({ name: "from_frame", message: range });
      if (to !== null && to !== undefined && to > last) problems.push({ name: "to_frame", message: range });
      if (from !== null && from !== undefined && to !== null && to !== undefined && from <= last && to <= last
        && from > to) {
        problems.push({ name: "from_frame", message: `the first frame comes after the last (${from} > ${to})` });
      }
    }
  }
  return problems.concat(sizeProblems(values.codec, size, scenes));
}

// Problems of a sequence export; `sceneSizes` are the known sizes of its scenes.
export function sequenceProblems(values, sceneSizes) {
  const problems = [];
  const name = fileNameProblem(values.filename, { trimmed: true });
  if (name) problems.push({ name: "filename", message: name });
  if (values.codec !== undefined) {
    const size = values.width > 0 && values.height > 0 ? { width: values.width, height: values.height } : null;
    problems.push(...sizeProblems(values.codec, size, sceneSizes));
  }
  return problems;
}
