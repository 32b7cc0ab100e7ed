// Every native command the interface calls, with its typed arguments and answer.
import { pageApi } from "./bridge";

export type EngineKind = "ffmpeg" | "ffprobe" | "colmap" | "brush";

export interface EngineStatus {
  kind: EngineKind;
  path: string;
  exists: boolean;
  canStart: boolean;
  version: string | null;
  cpuOnly: boolean | null;
  detail: string;
}

export interface ColmapAccelerationStatus {
  backend: "cpu" | "gpu";
  detectionState: "ready" | "temporarilyUnavailable" | "unavailable";
  reasonCode: string;
  reason: string;
  device?: { name?: string; totalMemoryMb?: number } | null;
  detectedNvidiaDeviceCount: number;
}

export function checkEngines(): Promise<EngineStatus[]> {
  return pageApi().invoke("check_engines") as Promise<EngineStatus[]>;
}

export function checkColmapAcceleration(): Promise<ColmapAccelerationStatus> {
  return pageApi().invoke("check_colmap_acceleration") as Promise<ColmapAccelerationStatus>;
}

export interface AppInfo {
  name: string;
  version: string;
  identifier: string;
}

export async function appInfo(): Promise<AppInfo> {
  const api = pageApi();
  const [name, version, identifier] = await Promise.all([
    api.plugin("app|name"),
    api.plugin("app|version"),
    api.plugin("app|identifier"),
  ]);
  return { name: String(name), version: String(version), identifier: String(identifier) };
}

export interface McpSettings {
  enabled: boolean;
  port: number;
  inputRoots: string[];
}

export interface McpConnection {
  settings: McpSettings;
  listening: boolean;
  address: string | null;
  defaultInputRoot: string | null;
  error: string | null;
  // Only from set_mcp_settings: the error of saving the applied settings, or null.
  saveError?: { code: string; message: string } | null;
}

export function getMcpSettings(): Promise<McpConnection> {
  return pageApi().invoke("get_mcp_settings") as Promise<McpConnection>;
}

export function setMcpSettings(settings: McpSettings): Promise<McpConnection> {
  return pageApi().invoke("set_mcp_settings", { settings }) as Promise<McpConnection>;
}
