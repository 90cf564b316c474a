// The one way the console calls the server. Paths are given as "/api/..." and
// sent relative to the page's base, so that the page also works under a prefix
// that a web server in front adds.

export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

// Called when a call outside the sign-in family answers 401.
let onSignInRequired: () => void = () => {};
export function setSignInHandler(fn: () => void): void {
  onSignInRequired = fn;
}

export function relative(path: string): string {
  return path.replace(/^\/+/, "");
}

export async function api<T = any>(method: string, path: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method, credentials: "same-origin", headers: {} };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    (init.headers as Record<string, string>)["Content-Type"] = "application/json";
  }
  let res: Response;
  try {
    res = await fetch(relative(path), init);
  } catch (e) {
    throw new ApiError(`cannot reach the NAS: ${e instanceof Error ? e.message : String(e)}`, 0);
  }
  const text = await res.text();
  const st = res.headers.get("X-TNVK-Status") || String(res.status);
  let data: any = undefined;
  if (text !== "") {
    try {
      data = JSON.parse(text);
    } catch {
      // An error page of a web server in front, or another plain answer.
      const shown =
        text.trimStart().startsWith("<") || text.length > 300
          ? `The NAS answered with an error (HTTP ${st})`
          : text;
      if (res.status === 401 && !path.startsWith("/api/auth/")) {
        onSignInRequired();
        throw new ApiError("sign in required", 401);
      }
      throw new ApiError(shown, res.status);
    }
  }
  if (res.status === 401 && !path.startsWith("/api/auth/")) {
    onSignInRequired();
    throw new ApiError("sign in required", 401);
  }
  if (!res.ok) {
    const detail = data && typeof data === "object" && typeof data.detail === "string" ? data.detail : "";
    throw new ApiError(detail || res.statusText || `HTTP ${st}`, res.status);
  }
  return data as T;
}
