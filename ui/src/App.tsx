import { useState } from "react";
import { useI18n } from "./i18n";
import { applyTheme, currentTheme, Theme } from "./theme";
import { EngineCheck } from "./screens/engines/EngineCheck";
import { McpSettingsScreen } from "./screens/mcp/McpSettings";

export function App() {
  const { t, language, setLanguage } = useI18n();
  const [theme, setTheme] = useState<Theme>(currentTheme);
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
          <span className="nav-item active">{t("nav.engines")}</span>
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
        <EngineCheck />
        <McpSettingsScreen />
      </main>
    </div>
  );
}
