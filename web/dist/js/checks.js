// What the export forms can tell before they send: the server would refuse
// these values, or ffmpeg would fail on them after every frame was rendered.
// The server keeps its own checks; these only save the wait.

import { plural } from "./words.js";

// The white space that the server trims from both ends of a sequence
// export's name: Unicode's White_Space, which is not quite what
// String.prototype.trim takes (it keeps U+0085 and takes U+FEFF).
const BLANKS = new Set([0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
  0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000]);

export function trimBlanks(text) {
  let start = 0;
  let end = text.length;
  while (start < end && BLANKS.has(text.charCodeAt(start))) start += 1;
  while (end > start && BLANKS.has(text.charCodeAt(end - 1))) end -= 1;
  return text.slice(start, end);
}

// The video export takes the name as it is; the sequence exports trim blanks first.
export function fileNameProblem(name, { trimmed }) {
  const used = trimmed ? trimBlanks(name) : name;
  if (used === "") return trimmed && name !== "" ? "a file name of blanks alone is not one" : "a file name is needed";
  for (const bad of ["/", "\\", ":"]) {
    if (used.includes(bad)) return `a file name cannot contain “${bad}”: the file goes straight into exports/`;
  }
  if (used.includes("..")) return "a file name cannot contain “..”";
  if (used.includes("\0")) return "a file name cannot contain the character U+0000";
  return null;
}

// The name of the file an export writes under exports/, as the server makes
// it: the video of the animation takes the name as it is, the sequence
// exports trim it, and the PDF and the package add their extension.
export function exportOutput(formId, name) {
  if (formId === "export-video") return name;
  const used = trimBlanks(name);
  const extension = formId === "export-pdf" ? ".pdf" : formId === "export-player" ? ".qspkg" : "";
  return used.endsWith(extension) ? used : used + extension;
}

// What ffmpeg takes of each codec: the containers it writes it into, by the
// output's extension (compared as ffmpeg does, in any letter case), and the
// encoder's range of crf. The server encodes any other codec name as h264.
export const CODECS = {
  h264: { containers: ["mp4", "mkv", "mov"], crf: [0, 51] },
  h265: { containers: ["mp4", "mkv", "mov"], crf: [0, 51] },
  vp9: { containers: ["webm", "mkv"], crf: [0, 63] },
};
const codecRules = (codec) => CODECS[codec] ?? CODECS.h264;

function orList(items) {
  return items.length < 2 ? items.join("") : `${items.slice(0, -1).join(", ")} or ${items.at(-1)}`;
}

// A name that ffmpeg would not write the codec into, by its extension.
export function containerProblem(codec, used) {
  const { containers } = codecRules(codec);
  const dot = used.lastIndexOf(".");
  const extension = dot < 0 ? "" : used.slice(dot + 1);
  const choices = orList(containers.map((c) => `.${c}`));
  if (extension === "") return `the name has no extension: ffmpeg writes ${codec} into ${choices} files`;
  if (!containers.includes(extension.toLowerCase())) {
    return `ffmpeg writes ${codec} into ${choices} files, not “.${extension}”`;
  }
  return null;
}

// fps and crf of an export: whole numbers, fps at least 1 (ffmpeg takes no
// rate of 0; the sequence exports would make it 1), crf in the encoder's range.
function rateProblems(values) {
  const problems = [];
  const { fps, crf, codec } = values;
  if (fps !== undefined && !Number.isInteger(fps)) problems.push({ name: "fps", message: "fps is a whole number" });
  else if (fps !== undefined && fps < 1) problems.push({ name: "fps", message: `fps must be at least 1, not ${fps}` });
  if (codec !== undefined && crf !== undefined) {
    const [low, high] = codecRules(codec).crf;
    if (!Number.isInteger(crf)) problems.push({ name: "crf", message: "crf is a whole number" });
    else if (crf < low || crf > high) problems.push({ name: "crf", message: `${codec} takes a crf of ${low}–${high}, not ${crf}` });
  }
  return problems;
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

// The server takes a width and height only together: one alone is dropped
// and each scene keeps its own size.
export function pairProblems(values) {
  const width = values.width > 0;
  const height = values.height > 0;
  if (width === height) return [];
  const [given, missing] = width ? ["width", "height"] : ["height", "width"];
  return [{ name: missing, message: `give the ${missing} too: a ${given} alone is not used (the server takes both `
    + `or neither); clear the ${given} for each scene's own size` }];
}

// The sequence field names a file of the project (`listing`: the listed
// file paths, null while unknown); paths outside the listing's reach are
// left to the server.
export function sequencePathProblems(seqPath, listing) {
  if (!listing || typeof seqPath !== "string") return [];
  const path = seqPath.replace(/^(\.\/)+/, "");
  if (path === "") return [{ name: "seq_path", message: "a sequence file is needed (a .qssq file of the project)" }];
  if (path.startsWith("/") || path.split("/").some((part) => part.startsWith("."))) return [];
  if (listing.includes(path)) return [];
  const sequences = listing.filter((p) => p.endsWith(".qssq"));
  const known = sequences.length ? `; the project has ${orList(sequences)}` : "; the project has no .qssq file";
  return [{ name: "seq_path", message: `the project has no file ${path}${known}` }];
}

// The file name's problems: its characters, then (for a video) its extension.
function nameProblems(values, trimmed) {
  const name = fileNameProblem(values.filename, { trimmed });
  if (name) return [{ name: "filename", message: name }];
  if (values.codec === undefined) return [];
  const container = containerProblem(values.codec, trimmed ? trimBlanks(values.filename) : values.filename);
  return container ? [{ name: "filename", message: container }] : [];
}

// Problems of the current animation's video: `animation` is the loaded tree
// message (null when none is loaded) and `sizes` its scenes' sizes, when known.
export function videoProblems(values, animation, sizes) {
  const problems = nameProblems(values, false).concat(rateProblems(values), pairProblems(values));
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

// Problems of a sequence export; `sceneSizes` are the known sizes of its
// scenes, `listing` the project's file paths (null while unknown).
export function sequenceProblems(values, sceneSizes, listing = null) {
  const problems = sequencePathProblems(values.seq_path, listing).concat(nameProblems(values, true), rateProblems(values));
  if (values.codec !== undefined) {
    problems.push(...pairProblems(values));
    const size = values.width > 0 && values.height > 0 ? { width: values.width, height: values.height } : null;
    problems.push(...sizeProblems(values.codec, size, sceneSizes));
  }
  return problems;
}
