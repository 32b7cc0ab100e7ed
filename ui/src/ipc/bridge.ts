// The page API that the desktop program injects before the page's own scripts run. Screens never
// use it directly: they go through the typed commands (commands.ts) and the event subscription
// (events.ts).

export type Unlisten = () => void;

export interface PageApi {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  invokeRaw(command: string, body: ArrayBuffer | Uint8Array, headers: Record<string, string>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten;
  plugin(operation: string, args?: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    __QUINTAVOR__?: PageApi;
  }
}

// The injected API, or one that refuses everything when the page runs outside the program (in a
// plain browser during development).
export function pageApi(): PageApi {
  const api = window.__QUINTAVOR__;
  if (api) return api;
  const outside = () => Promise.reject("Quintavor IPC is not available outside the desktop program");
  return {
    invoke: outside,
    invokeRaw: outside,
    listen: () => () => undefined,
    plugin: outside,
  };
}
