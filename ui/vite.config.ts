import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The build is embedded in quintavor and served from its own scheme: no inline scripts (the
// page's policy forbids them) and no module preload polyfill (it would be inline). The native
// build chooses the output folder (--outDir).
export default defineConfig({
  plugins: [react()],
  base: "/",
  // Workers (the import's conversion, the export encoders) are module workers: they share their
  // libraries' chunks with the page.
  worker: { format: "es" },
  build: {
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    sourcemap: false,
    target: "es2022",
    rollupOptions: {
      output: {
        manualChunks: { react: ["react", "react-dom"] },
      },
    },
  },
});
