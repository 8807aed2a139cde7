// The output as a virtual list: only the rows on screen exist in the page, so a build
// that prints 100,000 lines costs no more to show than one that prints fifty.
import { h } from "./dom";

export class VirtualLines {
  readonly el: HTMLElement;
  readonly lines: string[] = [];
  private readonly spacer: HTMLElement;
  private readonly rows: HTMLElement;
  private readonly counter: HTMLElement;
  private readonly rowH: number;
  private follow = true;
  private frame = 0;

  constructor(label: string, rowHeight = 18) {
    this.rowH = rowHeight;
    this.rows = h("div", { class: "vrows" });
    this.spacer = h("div", { class: "vspacer" }, this.rows);
    this.counter = h("p", { class: "vcount" }, "0 lines");
    this.el = h("section", { class: "output", role: "region", "aria-label": label, tabindex: 0 }, this.spacer);
    Object.defineProperty(this.el, "outputLines", { get: () => this.lines });
    this.el.addEventListener("scroll", () => {
      this.follow = this.el.scrollTop + this.el.clientHeight >= this.el.scrollHeight - this.rowH * 2;
      this.schedule();
    });
  }

  get countEl(): HTMLElement {
    return this.counter;
  }

  append(lines: string[]): void {
    for (const l of lines) this.lines.push(l);
    this.schedule();
  }

  private schedule(): void {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.render();
    });
  }

  private render(): void {
    const n = this.lines.length;
    this.spacer.style.height = `${n * this.rowH}px`;
    this.counter.textContent = `${n.toLocaleString("en-US")} ${n === 1 ? "line" : "lines"}`;
    if (this.follow) this.el.scrollTop = this.el.scrollHeight;
    const view = this.el.clientHeight || 400;
    const first = Math.max(0, Math.floor(this.el.scrollTop / this.rowH) - 10);
    const last = Math.min(n, Math.ceil((this.el.scrollTop + view) / this.rowH) + 10);
    this.rows.style.transform = `translateY(${first * this.rowH}px)`;
    const kids: HTMLElement[] = [];
    for (let i = first; i < last; i++) kids.push(h("div", { class: "vrow" }, this.lines[i]));
    this.rows.replaceChildren(...kids);
  }

  dispose(): void {
    if (this.frame) cancelAnimationFrame(this.frame);
  }
}
