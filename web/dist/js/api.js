// Requests to the project server. Every API route wants the access token that
// `quillspar open` put in the page's address; every failure is reported to the
// user with its status and text, until the same request succeeds.

const token = new URLSearchParams(window.location.search).get("token");

export function hasToken() {
  return token !== null;
}

// The address of an API route with the token and the given query values.
export function apiUrl(path, params = {}) {
  const query = new URLSearchParams();
  query.set("token", token ?? "");
  for (const [key, value] of Object.entries(params)) {
    if (value !== undefined && value !== null) query.set(key, String(value));
  }
  return `${path}?${query}`;
}

export function socketUrl() {
  const scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${window.location.host}${apiUrl("/ws")}`;
}

export class HttpError extends Error {
  constructor(method, path, status, statusText, body, headers = null) {
    super(`${method} ${path}: ${status} ${describeBody(status, statusText, body)}`);
    this.status = status;
    this.body = body;
    this.headers = headers; // of the reply, when the page made the request itself
    this.key = requestKey(method, path);
  }
}

// Which notice a request's outcome belongs to: frame numbers are left out, so
// that a frame that loads clears the notice of one that failed before it.
function requestKey(method, shownPath) {
  return `${method} ${shownPath.replace(/\/\d+(?=$|\s)/, "/{n}")}`;
}

function describeBody(status, statusText, body) {
  if (body) return body;
  if (status === 401) return "Unauthorized: this page's address lacks the right access token; open the address that `quillspar open` printed.";
  return statusText || "(no text)";
}

// A failed request or connection: shown to the user until dismissed or until
// the same request (the same key) succeeds.
const listeners = new Set();
const clearers = new Set();
export function onFailure(listener, clearer) {
  listeners.add(listener);
  if (clearer) clearers.add(clearer);
}
export function reportFailure(error, key = error?.key) {
  const text = error instanceof Error ? error.message : String(error);
  for (const listener of listeners) listener(text, key);
}
export function clearFailure(key) {
  for (const clearer of clearers) clearer(key);
}

// Sends a request; resolves to the Response when its status is 2xx, else
// throws an HttpError carrying the status and the body text.
export async function request(method, path, { params, body, json, headers } = {}) {
  // What the page reads is never taken from the browser's cache: the disk decides.
  const init = { method, headers: { ...headers }, cache: "no-store" };
  if (json !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(json);
  } else if (body !== undefined) {
    init.headers["Content-Type"] = "text/plain; charset=utf-8";
    init.body = body;
  }
  const shownPath = params?.path !== undefined ? `${path} ${params.path}` : path;
  let response;
  try {
    response = await fetch(apiUrl(path, params), init);
  } catch (cause) {
    const error = new Error(`${method} ${shownPath}: the server did not answer (${cause.message})`);
    error.key = requestKey(method, shownPath);
    throw error;
  }
  if (!response.ok) {
    const text = await response.text().catch(() => "");
    throw new HttpError(method, shownPath, response.status, response.statusText, text, response.headers);
  }
  clearFailure(requestKey(method, shownPath));
  return response;
}

// The outcome of a request that a worker made ({ error } when the server did
// not answer, else { ok, status, statusText, body }): thrown as request()
// would throw it, or clearing the notices of the request as it would.
export function settle(method, shownPath, outcome) {
  if (outcome.error !== undefined) {
    const error = new Error(`${method} ${shownPath}: the server did not answer (${outcome.error})`);
    error.key = requestKey(method, shownPath);
    throw error;
  }
  if (!outcome.ok) throw new HttpError(method, shownPath, outcome.status, outcome.statusText, outcome.body);
  clearFailure(requestKey(method, shownPath));
}

// Runs `task`; a failure is reported and turned into `undefined`.
export async function reported(task) {
  try {
    return await task();
  } catch (error) {
    reportFailure(error);
    return undefined;
  }
}
