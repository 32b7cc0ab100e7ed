import { defineConfig } from "vite";

// The offline viewer runtime that the HTML export embeds: one classic script (no modules, no
// other files), the renderer bundled in. The native build chooses the output folder (--outDir).
export default defineConfig({
  publicDir: false,
  build: {
    emptyOutDir: true,
    sourcemap: false,
    target: "es2020",
    assetsInlineLimit: 100_000_000,
    lib: {
      entry: "src/html-viewer/runtime.ts",
      name: "QuintavorOfflineViewer",
      formats: ["iife"],
      fileName: () => "runtime.js",
    },
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
});
