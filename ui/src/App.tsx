import { useEffect, useState } from "react";
import { useI18n } from "./i18n";
import { applyTheme, currentTheme, Theme } from "./theme";
import { EngineCheck } from "./screens/engines/EngineCheck";
import { McpSettingsScreen } from "./screens/mcp/McpSettings";
import { Viewer } from "./screens/viewer/Viewer";
import { Projects } from "./screens/projects/Projects";
import { NewGeneration } from "./screens/generate/NewGeneration";
import { Settings } from "./screens/settings/Settings";
import { PhoneLink } from "./screens/phone/PhoneLink";
import { Reshoot } from "./screens/reshoot/Reshoot";
import { ConsentPrompt, TelemetrySettings } from "./screens/telemetry/Consent";
import { UpdateNotice } from "./screens/updates/UpdateNotice";
import { ProjectDetail } from "./screens/projects/ProjectDetail";
import { Import } from "./screens/import/Import";

type Screen = "projects" | "generate" | "settings" | "engines" | "phone" | "import";

// "#/viewer/{projectId}" opens the project's model in the viewer.
function viewerProject(): string | null {
  const m = /^#\/viewer\/([0-9a-fA-F-]{32,36})$/.exec(window.location.hash);
  return m ? m[1] : null;
}

// "#/reshoot/{projectId}" opens the re-shoot of a finished project.
function reshootProject(): string | null {
  const m = /^#\/reshoot\/([0-9a-fA-F-]{32,36})$/.exec(window.location.hash);
  return m ? m[1] : null;
}

// "#/project/{projectId}" shows one project with its task and logs.
function detailProject(): string | null {
  const m = /^#\/project\/([0-9a-fA-F-]{32,36})$/.exec(window.location.hash);
  return m ? m[1] : null;
}

export function App() {
  const { t, language, setLanguage } = useI18n();
  const [theme, setTheme] = useState<Theme>(currentTheme);
  const [screen, setScreen] = useState<Screen>("projects");
  const [viewing, setViewing] = useState<string | null>(viewerProject);
  const [reshooting, setReshooting] = useState<string | null>(reshootProject);
  const [detail, setDetail] = useState<string | null>(detailProject);
  useEffect(() => {
    const onHash = () => {
      setViewing(viewerProject());
      setReshooting(reshootProject());
      setDetail(detailProject());
    };
    window.addEventListener("hashchange", onHash);
    return () => window.removeEventListener("hashchange", onHash);
  }, []);
  const navItem = (name: Screen, label: string) => (
    <button
      className={`nav-item ${!viewing && !reshooting && !detail && screen === name ? "active" : ""}`}
      data-testid={`nav-${name}`}
      onClick={() => {
        if (viewing || reshooting || detail) window.location.hash = "";
        setScreen(name);
      }}
    >
      {label}
    </button>
  );
  const toggleTheme = () => {
    const next = theme === "dark" ? "light" : "dark";
    applyTheme(next);
    setTheme(next);
  };
  return (
    <div className="app">
      <header className="topbar">
        <div className="brand">
          <img src="/quintavor-logo.svg" alt="" width={32} height={32} />
          <div>
            <div className="brand-name" data-testid="brand-name">Quintavor</div>
            <div className="brand-tagline">{t("app.tagline")}</div>
          </div>
        </div>
        <nav>
          {navItem("projects", t("nav.projects"))}
          {navItem("generate", t("nav.generate"))}
          {navItem("import", t("nav.import"))}
          {navItem("settings", t("nav.settings"))}
          {navItem("engines", t("nav.engines"))}
          {navItem("phone", t("nav.phone"))}
          {viewing && <span className="nav-item active">{t("nav.viewer")}</span>}
        </nav>
        <div className="actions">
          <button
            className="ghost"
            data-testid="language-switch"
            onClick={() => setLanguage(language === "zh-CN" ? "en" : "zh-CN")}
          >
            {t("language.switch")}
          </button>
          <button className="ghost" data-testid="theme-switch" onClick={toggleTheme}>
            {theme === "dark" ? t("theme.light") : t("theme.dark")}
          </button>
        </div>
      </header>
      <main className={viewing ? "wide" : undefined}>
        <ConsentPrompt />
        <UpdateNotice />
        {viewing ? (
          <Viewer key={viewing} projectId={viewing} />
        ) : reshooting ? (
          <Reshoot key={reshooting} projectId={reshooting} />
        ) : detail ? (
          <ProjectDetail key={detail} projectId={detail} />
        ) : (
          <>
            {screen === "projects" && <Projects onNew={() => setScreen("generate")} />}
            {screen === "generate" && <NewGeneration />}
            {screen === "settings" && (
              <>
                <Settings />
                <TelemetrySettings />
                <McpSettingsScreen />
              </>
            )}
            {screen === "engines" && <EngineCheck />}
            {screen === "phone" && <PhoneLink />}
            {screen === "import" && (
              <Import onImported={(id) => (window.location.hash = `#/viewer/${id}`)} />
            )}
          </>
        )}
      </main>
    </div>
  );
}
