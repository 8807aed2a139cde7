// Screens live in the URL fragment ("#view=task&id=..."), so a reload reopens the same one.
export type Route =
  | { view: "agents" }
  | { view: "new"; agent: string; kind?: string; project?: string; system?: string; conversation?: string }
  | { view: "task"; id: string }
  | { view: "terminal"; agent: string; project?: string };

export function parseRoute(hash: string): Route {
  const p = new URLSearchParams(hash.replace(/^#/, ""));
  const get = (k: string) => p.get(k) ?? "";
  switch (get("view")) {
    case "new":
      return { view: "new", agent: get("agent"), kind: get("kind"), project: get("project"), system: get("system"), conversation: get("conversation") };
    case "task":
      return get("id") ? { view: "task", id: get("id") } : { view: "agents" };
    case "terminal":
      return { view: "terminal", agent: get("agent"), project: get("project") };
    default:
      return { view: "agents" };
  }
}

export function routeHash(r: Route): string {
  const p = new URLSearchParams();
  for (const [k, v] of Object.entries(r)) if (v) p.set(k, String(v));
  return "#" + p.toString();
}

export function go(r: Route): void {
  location.hash = routeHash(r);
}
