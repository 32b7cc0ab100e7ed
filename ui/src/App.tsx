import { useState } from "react";
import { useI18n } from "./i18n";
import { applyTheme, currentTheme, Theme } from "./theme";
import { EngineCheck } from "./screens/engines/EngineCheck";
import { Projects } from "./screens/projects/Projects";
import { NewGeneration } from "./screens/generate/NewGeneration";
import { Settings } from "./screens/settings/Settings";

type Screen = "projects" | "generate" | "settings" | "engines";

export function App() {
  const { t, language, setLanguage } = useI18n();
  const [theme, setTheme] = useState<Theme>(currentTheme);
  const [screen, setScreen] = useState<Screen>("projects");
  const navItem = (name: Screen, label: string) => (
    <button className={`nav-item ${screen === name ? "active" : ""}`} data-testid={`nav-${name}`} onClick={() => setScreen(name)}>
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
          {navItem("settings", t("nav.settings"))}
          {navItem("engines", t("nav.engines"))}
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
      <main>
        {screen === "projects" && <Projects onNew={() => setScreen("generate")} />}
        {screen === "generate" && <NewGeneration />}
        {screen === "settings" && <Settings />}
        {screen === "engines" && <EngineCheck />}
      </main>
    </div>
  );
}
