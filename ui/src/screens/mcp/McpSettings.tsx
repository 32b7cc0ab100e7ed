// The MCP settings screen: whether local agents may reach the program, on which port, from
// which folders they may take input, and the address to give an agent.
import { FormEvent, useEffect, useState } from "react";
import { getMcpSettings, McpConnection, setMcpSettings } from "../../ipc/commands";
import { errorText } from "../../ipc/errors";
import { useI18n } from "../../i18n";

export function parsePort(text: string): number | null {
  if (!/^\d{1,5}$/.test(text.trim())) return null;
  const port = Number(text.trim());
  return port >= 1 && port <= 65535 ? port : null;
}

export function parseRoots(text: string): string[] {
  return text
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line.length > 0);
}

export function McpSettingsScreen() {
  const { t, native } = useI18n();
  const [status, setStatus] = useState<McpConnection | null>(null);
  const [enabled, setEnabled] = useState(false);
  const [port, setPort] = useState("39877");
  const [roots, setRoots] = useState("");
  const [failure, setFailure] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  const show = (value: McpConnection) => {
    setStatus(value);
    setEnabled(value.settings.enabled);
    setPort(String(value.settings.port));
    setRoots(value.settings.inputRoots.join("\n"));
  };

  useEffect(() => {
    getMcpSettings().then(show, (error) => setFailure(errorText(error)));
  }, []);

  const portNumber = parsePort(port);
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (portNumber === null) return;
    setSaving(true);
    setFailure(null);
    setMcpSettings({ enabled, port: portNumber, inputRoots: parseRoots(roots) })
      .then(show, (error) => {
        setFailure(errorText(error));
        // A change can be in force though its save failed: show what the endpoint now runs with.
        getMcpSettings().then(show, () => undefined);
      })
      .finally(() => setSaving(false));
  };

  return (
    <section data-testid="mcp-settings">
      {/* One card of the settings screen, its heading inside it as the other cards have theirs. */}
      <form className="card form" onSubmit={submit}>
        <div>
          <h2 data-testid="mcp-title">{t("mcp.title")}</h2>
          <p className="muted">{t("mcp.intro")}</p>
        </div>
        <label className="check">
          <input
            type="checkbox"
            data-testid="mcp-enabled"
            checked={enabled}
            onChange={(e) => setEnabled(e.target.checked)}
          />
          {t("mcp.enabled")}
        </label>
        <label>
          {t("mcp.port")}
          <input
            data-testid="mcp-port"
            inputMode="numeric"
            value={port}
            onChange={(e) => setPort(e.target.value)}
          />
        </label>
        {portNumber === null && (
          <p className="error" role="alert" data-testid="mcp-port-invalid">
            {t("mcp.portInvalid")}
          </p>
        )}
        <label>
          {t("mcp.inputRoots")}
          <textarea data-testid="mcp-roots" rows={4} value={roots} onChange={(e) => setRoots(e.target.value)} />
        </label>
        {status?.defaultInputRoot && (
          <p className="muted" data-testid="mcp-default-root">
            {t("mcp.defaultRoot")}
            {status.defaultInputRoot}
          </p>
        )}
        <div className="actions">
          <button type="submit" data-testid="mcp-save" disabled={saving || portNumber === null}>
            {t("mcp.save")}
          </button>
        </div>
        {status?.listening && status.address && (
          <p data-testid="mcp-address">
            {t("mcp.address")}
            <code>{status.address}</code>
          </p>
        )}
        {status && !status.listening && !status.error && (
          <p className="muted" data-testid="mcp-stopped">
            {t("mcp.stopped")}
          </p>
        )}
        {status?.error && (
          <p className="error" role="alert" data-testid="mcp-error">
            {native(status.error)}
          </p>
        )}
        {failure && (
          <p className="error" role="alert" data-testid="mcp-failure">
            {native(failure)}
          </p>
        )}
      </form>
    </section>
  );
}
