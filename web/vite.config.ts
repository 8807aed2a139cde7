import { defineConfig } from "vitest/config";

// The coordinator serves these files from its binary under a strict CSP: no inline
// scripts or styles, everything from the page's own origin.
export default defineConfig({
  base: "/",
  build: {
    target: "es2022",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    sourcemap: false,
    reportCompressedSize: false,
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});
