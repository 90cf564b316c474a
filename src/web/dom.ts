// Small page helpers. Text from the server is only ever set as text (never as
// HTML), so a guest or host name cannot add markup to the page.

type Child = Node | string | null | undefined | false;

export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: Partial<HTMLElementTagNameMap[K]> & { dataset?: Record<string, string> } = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const { dataset, ...rest } = props as any;
  const e = Object.assign(document.createElement(tag), rest);
  if (dataset) Object.assign(e.dataset, dataset);
  for (const c of children) if (c !== null && c !== undefined && c !== false) e.append(c);
  return e;
}

export function button(text: string, onClick: (ev: MouseEvent) => void, className = ""): HTMLButtonElement {
  const b = el("button", { type: "button", className }, text);
  b.addEventListener("click", onClick);
  return b;
}

export function pill(text: string, kind: string): HTMLSpanElement {
  return el("span", { className: `pill ${kind}` }, text);
}

export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

// A message at the bottom of the page that goes away by itself.
export function toast(text: string, seconds = 4, kind: "info" | "error" = "info"): void {
  let box = document.getElementById("toasts");
  if (!box) {
    box = el("div", { id: "toasts" });
    document.body.append(box);
  }
  const t = el("div", { className: `toast ${kind}`, role: "status" }, text);
  box.append(t);
  setTimeout(() => t.remove(), seconds * 1000);
}

export function toastError(e: unknown, seconds = 6): void {
  toast(errorText(e), seconds, "error");
}

// A modal window with a title, a body and a close button; returns a function that closes it.
export function dialog(title: string, body: Node, onClose?: () => void): { close: () => void; box: HTMLElement } {
  const shade = el("div", { className: "shade" });
  const head = el("div", { className: "dlg-title" }, el("strong", {}, title));
  const box = el("div", { className: "dlg", role: "dialog" }, head, body);
  const close = () => {
    shade.remove();
    onClose?.();
  };
  head.append(button("×", close, "close"));
  shade.append(box);
  document.body.append(shade);
  return { close, box };
}

// The window's position follows the pointer while its title is held.
export function draggable(box: HTMLElement, handle: HTMLElement): void {
  handle.addEventListener("pointerdown", (ev) => {
    if ((ev.target as HTMLElement).closest("button")) return;
    const r = box.getBoundingClientRect();
    const dx = ev.clientX - r.left;
    const dy = ev.clientY - r.top;
    const move = (m: PointerEvent) => {
      box.style.position = "fixed";
      box.style.margin = "0";
      box.style.left = `${m.clientX - dx}px`;
      box.style.top = `${m.clientY - dy}px`;
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  });
}

export function field(label: string, input: Node, hint?: string): HTMLLabelElement {
  return el("label", { className: "field" }, el("span", {}, label), input, hint ? el("small", {}, hint) : null);
}

export function timeText(unix: number | string | undefined): string {
  if (!unix) return "";
  const d = typeof unix === "number" ? new Date(unix * 1000) : new Date(unix);
  if (Number.isNaN(d.getTime())) return String(unix);
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

// A bar of parts: [fraction 0..1, css class, tooltip]; a part below 1 % is drawn 2 px wide.
export function bar(parts: [number, string, string][]): HTMLDivElement {
  const b = el("div", { className: "bar" });
  for (const [f, cls, tip] of parts) {
    const seg = el("div", { className: cls, title: tip });
    if (f <= 0) continue;
    seg.style.width = f < 0.01 ? "2px" : `${Math.min(100, f * 100)}%`;
    if (f < 0.01) seg.style.flex = "none";
    b.append(seg);
  }
  return b;
}
