// The interface language: zh-CN unless the user switched to English; the choice is saved.
import { createContext, ReactNode, useCallback, useContext, useMemo, useState } from "react";
import { Language, MessageKey, translate } from "./messages";
import { runText } from "./run-messages";

const storageKey = "quintavor.language";

function savedLanguage(): Language {
  try {
    return window.localStorage.getItem(storageKey) === "en" ? "en" : "zh-CN";
  } catch {
    return "zh-CN";
  }
}

interface I18n {
  language: Language;
  setLanguage(language: Language): void;
  t(key: MessageKey): string;
  // A text the program sent (a failed command's, a refusal) in the interface language: the
  // program's own sentences in English where the table holds them, a system message it carries
  // as written.
  native(text: string): string;
}

const I18nContext = createContext<I18n | null>(null);

export function I18nProvider({ children }: { children: ReactNode }) {
  const [language, setLanguageState] = useState<Language>(savedLanguage);
  const setLanguage = useCallback((next: Language) => {
    setLanguageState(next);
    document.documentElement.setAttribute("lang", next);
    try {
      window.localStorage.setItem(storageKey, next);
    } catch {
      // The choice then lasts for this session only.
    }
  }, []);
  const value = useMemo(
    () => ({
      language,
      setLanguage,
      t: (key: MessageKey) => translate(language, key),
      native: (text: string) => runText(text, language),
    }),
    [language, setLanguage],
  );
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18n {
  const value = useContext(I18nContext);
  if (!value) throw new Error("useI18n outside I18nProvider");
  return value;
}
