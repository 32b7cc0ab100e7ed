// Applies the saved theme before the first paint, so that a dark interface never flashes light.
(function () {
  var theme = "light";
  try {
    var saved = window.localStorage.getItem("quintavor.theme");
    if (saved === "dark" || saved === "light") {
      theme = saved;
    } else if (window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches) {
      theme = "dark";
    }
  } catch (e) {
    // Storage may be unavailable; the light theme stands.
  }
  document.documentElement.setAttribute("data-theme", theme);
  try {
    var lang = window.localStorage.getItem("quintavor.language");
    if (lang === "en" || lang === "zh-CN") document.documentElement.setAttribute("lang", lang);
  } catch (e) {}
})();
