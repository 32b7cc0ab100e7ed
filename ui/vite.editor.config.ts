import { defineConfig } from "vite";

// The editor page for an ordinary browser window, served under "/editor/" by the program's
// editor web server (which serves nothing outside that folder): its own build, every file under
// the one folder. The native build chooses the output folder (--outDir).
export default defineConfig({
  root: "editor",
  base: "/editor/",
  publicDir: false,
  build: {
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    sourcemap: false,
    target: "es2022",
    chunkSizeWarningLimit: 4096,
  },
});
