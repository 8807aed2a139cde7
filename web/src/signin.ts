// Sign-in: the pairing link carries the token in the fragment (never sent to the server);
// it is kept in the browser and taken out of the address bar at once.

export interface Credentials {
  token: string;
  agent: string;
}

export interface FragmentResult {
  creds: Credentials | null;
  // What stays in the fragment once the sign-in keys are removed ("" for none).
  rest: string;
}

const SIGN_IN_KEYS = ["token", "agent"];

export function parseSignInFragment(hash: string): FragmentResult {
  const raw = hash.startsWith("#") ? hash.slice(1) : hash;
  const params = new URLSearchParams(raw);
  const token = (params.get("token") ?? "").trim();
  if (!token) return { creds: null, rest: raw };
  const agent = (params.get("agent") ?? "").trim();
  for (const k of SIGN_IN_KEYS) params.delete(k);
  return { creds: { token, agent }, rest: params.toString() };
}

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export interface AddressBar {
  readonly hash: string;
  readonly pathname: string;
  readonly search: string;
}

export interface HistoryLike {
  replaceState(data: unknown, unused: string, url?: string): void;
}

const TOKEN_KEY = "tarnwick.token";
const AGENT_KEY = "tarnwick.agent";

// Takes a token from the fragment (storing it and scrubbing the address bar) or, failing
// that, the stored one.
export function signInFromLocation(loc: AddressBar, history: HistoryLike, store: KeyValueStore): Credentials | null {
  const { creds, rest } = parseSignInFragment(loc.hash);
  if (creds) {
    history.replaceState(null, "", loc.pathname + loc.search + (rest ? "#" + rest : ""));
    saveCredentials(store, creds);
    return creds;
  }
  return loadCredentials(store);
}

export function saveCredentials(store: KeyValueStore, creds: Credentials): void {
  store.setItem(TOKEN_KEY, creds.token);
  if (creds.agent) store.setItem(AGENT_KEY, creds.agent);
  else store.removeItem(AGENT_KEY);
}

export function loadCredentials(store: KeyValueStore): Credentials | null {
  const token = store.getItem(TOKEN_KEY);
  if (!token) return null;
  return { token, agent: store.getItem(AGENT_KEY) ?? "" };
}

export function forgetCredentials(store: KeyValueStore): void {
  store.removeItem(TOKEN_KEY);
  store.removeItem(AGENT_KEY);
}
