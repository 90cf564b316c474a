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

// A message at the bottom of the page that goes away by itself. A new one
// replaces the one shown, so that messages never pile up over the page.
export function toast(text: string, seconds = 4, kind: "info" | "error" = "info"): void {
  let box = document.getElementById("toasts");
  if (!box) {
    box = el("div", { id: "toasts" });
    document.body.append(box);
  }
  const t = el("div", { className: `toast ${kind}`, role: kind === "error" ? "alert" : "status" }, text);
  box.replaceChildren(t);
  setTimeout(() => t.remove(), seconds * 1000);
}

export function toastError(e: unknown, seconds = 6): void {
  toast(errorText(e), seconds, "error");
}

export interface Dialog {
  close: () => void;
  box: HTMLElement;
  // While set (a request of the dialog runs), Escape and a click outside do
  // not close it, so that its answer still has a place to show.
  busy: boolean;
}

// Open dialogs, the top one last: Escape closes only that one.
const open: Dialog[] = [];
document.addEventListener("keydown", (ev) => {
  const top = open[open.length - 1];
  if (ev.key === "Escape" && top && !top.busy) {
    ev.preventDefault();
    top.close();
  }
});

// A modal window with a title, a body and a close button.
export function dialog(title: string, body: Node, onClose?: () => void): Dialog {
  const shade = el("div", { className: "shade" });
  const head = el("div", { className: "dlg-title" }, el("strong", {}, title));
  const box = el("div", { className: "dlg", role: "dialog" }, head, body);
  box.setAttribute("aria-modal", "true");
  box.setAttribute("aria-label", title);
  const d: Dialog = {
    box,
    busy: false,
    close: () => {
      if (!shade.isConnected) return;
      shade.remove();
      const i = open.indexOf(d);
      if (i >= 0) open.splice(i, 1);
      onClose?.();
    },
  };
  head.append(button("×", d.close, "close"));
  // A click outside closes; a press inside that ends outside (selecting text) does not.
  let pressedOutside = false;
  shade.addEventListener("pointerdown", (ev) => {
    pressedOutside = ev.target === shade;
  });
  shade.addEventListener("click", (ev) => {
    if (ev.target === shade && pressedOutside && !d.busy) d.close();
  });
  shade.append(box);
  document.body.append(shade);
  open.push(d);
  return d;
}

// Marks an input as the cause of an error until it is changed.
export function markBad(input: HTMLElement): void {
  input.classList.add("bad");
  input.setAttribute("aria-invalid", "true");
  const clear = () => {
    input.classList.remove("bad");
    input.removeAttribute("aria-invalid");
    input.removeEventListener("input", clear);
    input.removeEventListener("change", clear);
  };
  input.addEventListener("input", clear);
  input.addEventListener("change", clear);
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
