// The one subscription point for events from the native side ("task-update" and the export
// progress events of later screens).
import { useEffect } from "react";
import { pageApi, Unlisten } from "./bridge";

export function listen<T>(event: string, handler: (payload: T) => void): Unlisten {
  return pageApi().listen(event, (payload) => handler(payload as T));
}

export function useEvent<T>(event: string, handler: (payload: T) => void): void {
  useEffect(() => listen(event, handler), [event, handler]);
}
