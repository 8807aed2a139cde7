// xterm writes its theme and cell sizes into <style> elements, which the page's CSP
// (style-src 'self', no inline styles) refuses. While a terminal is open, <style> elements
// are made as inert holders instead, and their text goes into constructed style sheets,
// which the policy allows.
export function routeInlineStyles(root: HTMLElement): () => void {
  const doc = document;
  const original = doc.createElement;
  const sheets = new Map<Element, CSSStyleSheet>();
  const patched = function (tag: string, options?: ElementCreationOptions): HTMLElement {
    if (String(tag).toLowerCase() === "style") {
      const holder = original.call(doc, "template");
      holder.setAttribute("data-style", "");
      return holder;
    }
    return original.call(doc, tag, options);
  };
  (doc as unknown as { createElement: typeof patched }).createElement = patched;

  const sync = () => {
    const live = new Set<Element>();
    root.querySelectorAll("template[data-style]").forEach((el) => {
      live.add(el);
      let sheet = sheets.get(el);
      if (!sheet) {
        sheet = new CSSStyleSheet();
        sheets.set(el, sheet);
        doc.adoptedStyleSheets = [...doc.adoptedStyleSheets, sheet];
      }
      sheet.replaceSync(el.textContent ?? "");
    });
    for (const [el, sheet] of sheets) {
      if (live.has(el)) continue;
      sheets.delete(el);
      doc.adoptedStyleSheets = doc.adoptedStyleSheets.filter((s) => s !== sheet);
    }
  };
  const obs = new MutationObserver(sync);
  obs.observe(root, { subtree: true, childList: true, characterData: true });
  return () => {
    obs.disconnect();
    delete (doc as unknown as { createElement?: unknown }).createElement;
    const gone = new Set(sheets.values());
    doc.adoptedStyleSheets = doc.adoptedStyleSheets.filter((s) => !gone.has(s));
  };
}
