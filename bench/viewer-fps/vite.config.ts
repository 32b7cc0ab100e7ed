import { defineConfig } from "vite";

// The page imports the window's renderer from ui/ (and PlayCanvas from ui/node_modules).
export default defineConfig({
  base: "./",
  build: { target: "es2022", chunkSizeWarningLimit: 4000 },
  server: { fs: { allow: ["..", "../../ui"] } },
});
