import { describe, expect, it } from "vitest";
import { loadCredentials, parseSignInFragment, signInFromLocation, type KeyValueStore } from "./signin";

class MemStore implements KeyValueStore {
  m = new Map<string, string>();
  getItem(k: string) {
    return this.m.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.m.set(k, v);
  }
  removeItem(k: string) {
    this.m.delete(k);
  }
}

describe("sign-in fragment", () => {
  it.each([
    ["#token=abc&agent=mac-1", { token: "abc", agent: "mac-1" }, ""],
    ["#agent=mac-1&token=a%2Bb%3D", { token: "a+b=", agent: "mac-1" }, ""],
    ["#token=abc&task=42", { token: "abc", agent: "" }, "task=42"],
    ["#token=%20%20", null, "token=%20%20"],
    ["#task=42", null, "task=42"],
    ["", null, ""],
  ])("%s", (hash, creds, rest) => {
    expect(parseSignInFragment(hash)).toEqual({ creds, rest });
  });

  it("stores the token and removes it from the address bar at once", () => {
    const store = new MemStore();
    const urls: string[] = [];
    const creds = signInFromLocation(
      { hash: "#token=s3cret&agent=mac-1", pathname: "/", search: "" },
      { replaceState: (_d, _u, url) => urls.push(url ?? "") },
      store,
    );
    expect(creds).toEqual({ token: "s3cret", agent: "mac-1" });
    expect(urls).toEqual(["/"]);
    expect(urls.join()).not.toContain("s3cret");
    expect(loadCredentials(store)).toEqual({ token: "s3cret", agent: "mac-1" });

    // A later visit without a fragment signs in from the store and leaves the address alone.
    const again = signInFromLocation({ hash: "", pathname: "/", search: "" }, { replaceState: () => urls.push("x") }, store);
    expect(again).toEqual({ token: "s3cret", agent: "mac-1" });
    expect(urls).toEqual(["/"]);
  });
});
