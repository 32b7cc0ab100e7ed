// What the renderer asks of a splat pass, and the pass for a software GL: a tile compositor.
// Every frame the CPU bins the sorted splats into 8×8-pixel tiles (tiles.ts); one full-screen
// fragment pass then composites each pixel over its tile's list, nearest splat first, and stops
// once the pixel is opaque (T < 1/255). There is no geometry beyond one triangle and no
// blending: a software GL runs the vertex stage and the triangle setup on one thread but
// fragments on all of them, and the early stop spares the covered splats behind.
import type { SplatData } from "./ply";
import { COVER, link, ScaledTarget, startFrame, texture, uploadRows } from "./gl";
import { BinnedFrame, SPLAT_WORDS, TILE, TileBinner } from "./tiles";

const SPLAT_ROW = 1024; // slots per texture row (two texels each)
const SPLAT_SHIFT = 10;
const LIST_ROW = 4096; // tile-list entries per texture row
const LIST_SHIFT = 12;


// Texel one of a slot: x, y, conic A, conic B (float bits); texel two: conic C, rgba8, ln(opacity).
const COMPOSITE = `#version 300 es
precision highp float;
precision highp int;
precision highp usampler2D;
uniform usampler2D uSplats;
uniform usampler2D uList;
uniform usampler2D uTiles;
uniform vec3 uClear;
out vec4 fragColor;
void main() {
  uvec2 range = texelFetch(uTiles, ivec2(gl_FragCoord.xy) / ${TILE}, 0).xy;
  vec2 p = gl_FragCoord.xy;
  vec3 color = vec3(0.0);
  float T = 1.0;
  for (uint e = range.x; e < range.y; e++) {
    uint s = texelFetch(uList, ivec2(e & ${LIST_ROW - 1}u, e >> ${LIST_SHIFT}), 0).r;
    ivec2 at = ivec2((s & ${SPLAT_ROW - 1}u) << 1, s >> ${SPLAT_SHIFT});
    uvec4 a = texelFetch(uSplats, at, 0);
    uvec4 b = texelFetch(uSplats, at + ivec2(1, 0), 0);
    vec2 d = p - uintBitsToFloat(a.xy);
    vec2 ab = uintBitsToFloat(a.zw);
    float power = -0.5 * (ab.x * d.x * d.x + uintBitsToFloat(b.x) * d.y * d.y) - ab.y * d.x * d.y;
    float alpha = min(0.99, exp(power + uintBitsToFloat(b.z)));
    if (alpha < 1.0 / 255.0) continue;
    vec3 c = vec3(uvec3(b.y, b.y >> 8, b.y >> 16) & 255u) * (1.0 / 255.0);
    color += (T * alpha) * c;
    T *= 1.0 - alpha;
    if (T < 1.0 / 255.0) break;
  }
  fragColor = vec4(color + T * uClear, 1.0);
}`;

export interface PassView {
  modelView: Float32Array; // view * model, column-major
  projection: Float32Array;
  orthographic: boolean;
}

// What the renderer asks of a pass: this one, or the quad pass of quads.ts.
export interface SplatPass {
  readonly kind: "tiles" | "quads";
  // How many splats of the order are drawn.
  drawn: number;
  // The back-to-front order of the splats to draw (kept until the next one comes); `colors`, the
  // splats' colours for the sort's eye when they depend on it.
  setOrder(order: Uint32Array, length: number, colors?: Uint32Array): void;
  draw(view: PassView, clear: [number, number, number], scale: number): void;
  destroy(): void;
}

export class TilePass implements SplatPass {
  readonly kind = "tiles";
  private readonly program: WebGLProgram;
  private readonly vao: WebGLVertexArrayObject;
  private readonly binner: TileBinner;
  private readonly splatTexture: WebGLTexture;
  private listTexture: WebGLTexture | null = null;
  private listRows = 0;
  private tileTexture: WebGLTexture | null = null;
  private tileSize = [0, 0];
  private readonly maxSize: number;
  private readonly uniforms: Record<string, WebGLUniformLocation | null>;
  private order = new Uint32Array(0);
  drawn = 0;
  private readonly target: ScaledTarget;

  constructor(private readonly gl: WebGL2RenderingContext, data: SplatData) {
    this.target = new ScaledTarget(gl);
    this.maxSize = Math.min(gl.getParameter(gl.MAX_TEXTURE_SIZE), gl.getParameter(gl.MAX_RENDERBUFFER_SIZE));
    const rows = Math.ceil(data.count / SPLAT_ROW);
    if (rows > this.maxSize) throw new Error(`too many splats for this GPU (${data.count})`);
    // The tile lists may hold as many entries as the list texture can.
    this.binner = new TileBinner(data, Math.min(1 << 26, LIST_ROW * this.maxSize));
    this.program = link(gl, COVER, COMPOSITE);
    this.uniforms = Object.fromEntries(["uSplats", "uList", "uTiles", "uClear"].map((n) => [n, gl.getUniformLocation(this.program, n)]));
    this.splatTexture = texture(gl, gl.RGBA32UI, 2 * SPLAT_ROW, rows);
    this.vao = gl.createVertexArray()!;
  }

  setOrder(order: Uint32Array, length: number, colors?: Uint32Array) {
    if (colors) this.binner.setColors(colors);
    this.order = order;
    this.drawn = length;
  }

  draw(view: PassView, clear: [number, number, number], scale: number) {
    const gl = this.gl;
    const [w, h] = startFrame(gl, scale);
    const low = this.target.begin(w, h);
    const frame = this.drawn > 0
      ? this.binner.bin(this.order, this.drawn, { ...view, width: w, height: h })
      : null;
    if (frame && frame.entries > 0) {
      this.upload(frame);
      gl.useProgram(this.program);
      const u = this.uniforms;
      const units: [WebGLTexture, WebGLUniformLocation | null][] = [
        [this.splatTexture, u.uSplats], [this.listTexture!, u.uList], [this.tileTexture!, u.uTiles],
      ];
      units.forEach(([t, at], k) => {
        gl.activeTexture(gl.TEXTURE0 + k);
        gl.bindTexture(gl.TEXTURE_2D, t);
        gl.uniform1i(at, k);
      });
      gl.uniform3f(u.uClear, clear[0], clear[1], clear[2]);
      gl.bindVertexArray(this.vao);
      gl.drawArrays(gl.TRIANGLES, 0, 3);
      gl.bindVertexArray(null);
    } else {
      gl.clearColor(clear[0], clear[1], clear[2], 1);
      gl.clear(gl.COLOR_BUFFER_BIT);
    }
    if (low) this.target.finish();
  }

  // The frame's slots, tile lists and tile ranges into their textures (the list and tile
  // textures grow or follow the frame's size as needed).
  private upload(f: BinnedFrame) {
    const gl = this.gl;
    gl.bindTexture(gl.TEXTURE_2D, this.splatTexture);
    uploadRows(gl, f.splats, f.slots, SPLAT_ROW, 2, SPLAT_WORDS, gl.RGBA_INTEGER);
    const listRows = Math.ceil(f.entries / LIST_ROW);
    if (listRows > this.listRows) {
      if (this.listTexture) gl.deleteTexture(this.listTexture);
      this.listRows = Math.min(this.maxSize, Math.max(listRows, 2 * this.listRows));
      this.listTexture = texture(gl, gl.R32UI, LIST_ROW, this.listRows);
    }
    gl.bindTexture(gl.TEXTURE_2D, this.listTexture);
    uploadRows(gl, f.list, f.entries, LIST_ROW, 1, 1, gl.RED_INTEGER);
    if (this.tileSize[0] !== f.tilesX || this.tileSize[1] !== f.tilesY) {
      if (this.tileTexture) gl.deleteTexture(this.tileTexture);
      this.tileTexture = texture(gl, gl.RG32UI, f.tilesX, f.tilesY);
      this.tileSize = [f.tilesX, f.tilesY];
    }
    gl.bindTexture(gl.TEXTURE_2D, this.tileTexture);
    gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, f.tilesX, f.tilesY, gl.RG_INTEGER, gl.UNSIGNED_INT, f.tiles.subarray(0, 2 * f.tilesX * f.tilesY));
  }



  destroy() {
    const gl = this.gl;
    this.target.release();
    gl.deleteProgram(this.program);
    gl.deleteVertexArray(this.vao);
    gl.deleteTexture(this.splatTexture);
    if (this.listTexture) gl.deleteTexture(this.listTexture);
    if (this.tileTexture) gl.deleteTexture(this.tileTexture);
  }
}
