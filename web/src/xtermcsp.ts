// xterm writes its theme and cell sizes into <style> elements, which the page's CSP
// (style-src 'self') does not apply. Their text is mirrored into constructed style
// sheets, which the policy allows.
export function mirrorInlineStyles(root: HTMLElement): () => void {
  const sheets = new Map<HTMLStyleElement, CSSStyleSheet>();
  const sync = (el: HTMLStyleElement) => {
    let sheet = sheets.get(el);
    if (!sheet) {
      sheet = new CSSStyleSheet();
      sheets.set(el, sheet);
      document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
    }
    sheet.replaceSync(el.textContent ?? "");
  };
  const scan = () => root.querySelectorAll("style").forEach((s) => sync(s));
  const obs = new MutationObserver(scan);
  obs.observe(root, { subtree: true, childList: true, characterData: true });
  scan();
  return () => {
    obs.disconnect();
    const gone = new Set(sheets.values());
    document.adoptedStyleSheets = document.adoptedStyleSheets.filter((s) => !gone.has(s));
  };
}
