// The splat pass for a hardware GPU, in two stages. The first is a fragment pass over a texture
// with one texel per quad corner (four per splat, in the sort worker's back-to-front order): it
// projects the splat's 3D covariance to the screen and lays the quad along the ellipse's axes,
// cut where the splat's alpha falls below 1/255 (a radius of sqrt(2 ln(255 alpha)) sigma), and at
// 3 sigma at most, as the reference rasterizer bounds a splat. Its texels are copied into a
// vertex buffer on the GPU, and the second stage draws every quad in one indexed draw whose
// vertex stage only reads them, with no depth buffer and premultiplied "over" blending; its
// fragment stage evaluates one exponential inside the ellipse and throws the corners away early.
// Nothing per splat runs on the CPU, which is what a GPU wants; a software GL, whose vertex stage
// runs on one thread, is better served by the tile compositor (pass.ts).
import type { SplatData } from "./ply";
import { COVER, link, ScaledTarget, startFrame, texture, uploadRows } from "./gl";
import type { PassView, SplatPass } from "./pass";

// A full-screen triangle over the corner texture.

// One texel per corner: clip x, y (float bits), the colour (rgba8), the fall-off (float bits).
const PROJECT = `#version 300 es
precision highp float;
precision highp int;
precision highp usampler2D;
uniform usampler2D uData;
uniform usampler2D uOrder;
uniform mat4 uModelView;
uniform mat4 uProj;
uniform vec2 uViewport;
uniform vec2 uFocal;
uniform float uOrtho;
uniform int uCount;
out uvec4 corner;

const uvec4 CULLED = uvec4(0xc6000000u, 0xc6000000u, 0u, 0u); // x = y = -8192: off screen

void main() {
  corner = CULLED;
  int id = int(gl_FragCoord.y) * 4096 + int(gl_FragCoord.x);
  int slot = id >> 2;
  if (slot >= uCount) return;
  vec2 aCorner = vec2(float(id & 1), float((id >> 1) & 1)) * 2.0 - 1.0;
  uint index = texelFetch(uOrder, ivec2(slot & 4095, slot >> 12), 0).r;
  ivec2 at = ivec2(int((index & 1023u) << 1), int(index >> 10));
  uvec4 a = texelFetch(uData, at, 0);
  vec4 view = uModelView * vec4(uintBitsToFloat(a.xyz), 1.0);
  vec4 clip = uProj * view;
  if (clip.w <= 0.0 || abs(clip.z) > clip.w) return;
  float alpha = float(a.w >> 24) / 255.0;
  if (alpha <= 1.0 / 255.0) return;
  uvec4 b = texelFetch(uData, at + ivec2(1, 0), 0);
  vec2 h0 = unpackHalf2x16(b.x), h1 = unpackHalf2x16(b.y), h2 = unpackHalf2x16(b.z);
  mat3 cov3 = mat3(h0.x, h0.y, h1.x, h0.y, h1.y, h2.x, h1.x, h2.x, h2.y) * uintBitsToFloat(b.w);
  mat3 jacobian;
  if (uOrtho > 0.5) {
    jacobian = mat3(uFocal.x, 0.0, 0.0, 0.0, uFocal.y, 0.0, 0.0, 0.0, 0.0);
  } else {
    float z = -view.z;
    vec2 limit = 1.3 * 0.5 * uViewport / uFocal;
    vec2 xy = clamp(view.xy / z, -limit, limit);
    jacobian = mat3(uFocal.x / z, 0.0, 0.0, 0.0, uFocal.y / z, 0.0, uFocal.x * xy.x / z, uFocal.y * xy.y / z, 0.0);
  }
  mat3 t = jacobian * mat3(uModelView);
  mat3 cov2 = t * cov3 * transpose(t);
  float ca = cov2[0][0] + 0.3, cb = cov2[0][1], cd = cov2[1][1] + 0.3;
  float mid = 0.5 * (ca + cd);
  float rad = length(vec2(0.5 * (ca - cd), cb));
  float l1 = mid + rad, l2 = mid - rad;
  if (l2 <= 0.0) return;
  vec2 axis = abs(cb) > 1e-12 ? normalize(vec2(cb, l1 - ca)) : (ca >= cd ? vec2(1.0, 0.0) : vec2(0.0, 1.0));
  float k2 = min(9.0, 2.0 * log(255.0 * alpha));
  float k = sqrt(k2);
  float r1 = min(k * sqrt(l1), 2048.0), r2 = min(k * sqrt(l2), 2048.0);
  vec2 ndc = clip.xy / clip.w;
  vec2 reach = 2.0 * vec2(r1) / uViewport;
  if (any(greaterThan(abs(ndc) - reach, vec2(1.0)))) return;
  vec2 offset = aCorner.x * r1 * axis + aCorner.y * r2 * vec2(-axis.y, axis.x);
  vec2 position = ndc + 2.0 * offset / uViewport;
  corner = uvec4(floatBitsToUint(position), a.w, floatBitsToUint(0.5 * k2 * 1.4426950408889634));
}`;

const VERTEX = `#version 300 es
precision highp float;
precision highp int;
in uvec4 aCorner;
out vec2 vUv;
flat out vec4 vColor;
flat out float vFall;
void main() {
  gl_Position = vec4(uintBitsToFloat(aCorner.xy), 0.0, 1.0);
  vUv = vec2(float(gl_VertexID & 1), float((gl_VertexID >> 1) & 1)) * 2.0 - 1.0;
  uint c = aCorner.z;
  vColor = vec4(uvec4(c & 255u, (c >> 8) & 255u, (c >> 16) & 255u, c >> 24)) / 255.0;
  vFall = uintBitsToFloat(aCorner.w);
}`;

const FRAGMENT = `#version 300 es
precision mediump float;
in vec2 vUv;
flat in vec4 vColor;
flat in float vFall;
out vec4 fragColor;
void main() {
  float e = dot(vUv, vUv);
  if (e > 1.0) discard;
  float a = vColor.a * exp2(-vFall * e);
  fragColor = vec4(vColor.rgb * a, a);
}`;

const ROW = 1024; // splats per texture row (two texels each)
const ORDER_ROW = 4096; // order entries per texture row
const CORNER_ROW = 4096; // quad corners per texture row (1024 splats)

export class QuadPass implements SplatPass {
  readonly kind = "quads";
  private readonly project: WebGLProgram;
  private readonly program: WebGLProgram;
  private readonly vao: WebGLVertexArrayObject;
  private readonly texture: WebGLTexture;
  private readonly order: WebGLTexture;
  private readonly elements: WebGLBuffer;
  private readonly corners: WebGLBuffer;
  private readonly cornerTexture: WebGLTexture;
  private readonly cornerTarget: WebGLFramebuffer;
  private readonly cornerRows: number;
  private readonly uniforms: Record<string, WebGLUniformLocation | null>;
  drawn = 0;
  private readonly texels: Uint32Array;
  private readonly target: ScaledTarget;

  constructor(private readonly gl: WebGL2RenderingContext, data: SplatData) {
    this.target = new ScaledTarget(gl);
    const rows = Math.ceil(data.count / ROW);
    this.cornerRows = Math.ceil((4 * data.count) / CORNER_ROW);
    const max = Math.min(gl.getParameter(gl.MAX_TEXTURE_SIZE), gl.getParameter(gl.MAX_RENDERBUFFER_SIZE));
    if (Math.max(rows, this.cornerRows) > max) throw new Error(`too many splats for this GPU (${data.count})`);
    this.project = link(gl, COVER, PROJECT);
    this.program = link(gl, VERTEX, FRAGMENT);
    this.uniforms = Object.fromEntries(
      ["uData", "uOrder", "uModelView", "uProj", "uViewport", "uFocal", "uOrtho", "uCount"].map((n) => [n, gl.getUniformLocation(this.project, n)]),
    );
    this.texels = packTexels(data);
    this.texture = texture(gl, gl.RGBA32UI, 2 * ROW, rows);
    this.uploadTexels();
    this.order = texture(gl, gl.R32UI, ORDER_ROW, Math.ceil(data.count / ORDER_ROW));

    this.cornerTexture = texture(gl, gl.RGBA32UI, CORNER_ROW, this.cornerRows);
    this.cornerTarget = gl.createFramebuffer()!;
    gl.bindFramebuffer(gl.FRAMEBUFFER, this.cornerTarget);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, this.cornerTexture, 0);
    if (gl.checkFramebufferStatus(gl.FRAMEBUFFER) !== gl.FRAMEBUFFER_COMPLETE) throw new Error("the splat corner target is not complete");
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);

    // Two triangles per splat over its four corners (vertices 4 i .. 4 i + 3).
    this.vao = gl.createVertexArray()!;
    gl.bindVertexArray(this.vao);
    const elements = new Uint32Array(6 * data.count);
    for (let i = 0, v = 0; i < elements.length; i += 6, v += 4) {
      elements[i] = v;
      elements[i + 1] = v + 1;
      elements[i + 2] = v + 2;
      elements[i + 3] = v + 2;
      elements[i + 4] = v + 1;
      elements[i + 5] = v + 3;
    }
    this.elements = gl.createBuffer()!;
    gl.bindBuffer(gl.ELEMENT_ARRAY_BUFFER, this.elements);
    gl.bufferData(gl.ELEMENT_ARRAY_BUFFER, elements, gl.STATIC_DRAW);
    this.corners = gl.createBuffer()!;
    gl.bindBuffer(gl.ARRAY_BUFFER, this.corners);
    gl.bufferData(gl.ARRAY_BUFFER, 16 * CORNER_ROW * this.cornerRows, gl.DYNAMIC_COPY);
    const corner = gl.getAttribLocation(this.program, "aCorner");
    gl.enableVertexAttribArray(corner);
    gl.vertexAttribIPointer(corner, 4, gl.UNSIGNED_INT, 0, 0);
    gl.bindVertexArray(null);
    gl.bindBuffer(gl.ARRAY_BUFFER, null);
  }

  private uploadTexels() {
    const gl = this.gl;
    gl.bindTexture(gl.TEXTURE_2D, this.texture);
    uploadRows(gl, this.texels, this.texels.length / 8, ROW, 2, 8, gl.RGBA_INTEGER);
  }

  // The back-to-front order of the splats to draw; `colors`, the splats' colours for the sort's
  // eye when they depend on it.
  setOrder(order: Uint32Array, length: number, colors?: Uint32Array) {
    const gl = this.gl;
    if (colors) {
      for (let i = 0; i < colors.length; i++) this.texels[8 * i + 3] = colors[i];
      this.uploadTexels();
    }
    gl.bindTexture(gl.TEXTURE_2D, this.order);
    uploadRows(gl, order, length, ORDER_ROW, 1, 1, gl.RED_INTEGER);
    this.drawn = length;
  }

  // Draws a frame onto the canvas's drawing buffer, at `scale` of its resolution (stretched).
  draw(view: PassView, clear: [number, number, number], scale: number) {
    const gl = this.gl;
    const [w, h] = startFrame(gl, scale);
    if (this.drawn > 0) this.projectCorners(view, w, h);
    const low = this.target.begin(w, h);
    gl.clearColor(clear[0], clear[1], clear[2], 1);
    gl.clear(gl.COLOR_BUFFER_BIT);
    if (this.drawn > 0) {
      gl.useProgram(this.program);
      gl.enable(gl.BLEND);
      gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
      gl.bindVertexArray(this.vao);
      gl.drawElements(gl.TRIANGLES, 6 * this.drawn, gl.UNSIGNED_INT, 0);
      gl.bindVertexArray(null);
      gl.disable(gl.BLEND);
    }
    if (low) this.target.finish();
  }

  // The first stage: every drawn splat's four corners, then their copy into the vertex buffer.
  private projectCorners(view: PassView, w: number, h: number) {
    const gl = this.gl;
    const rows = Math.ceil((4 * this.drawn) / CORNER_ROW);
    gl.bindFramebuffer(gl.FRAMEBUFFER, this.cornerTarget);
    gl.viewport(0, 0, CORNER_ROW, rows);
    gl.useProgram(this.project);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, this.texture);
    gl.activeTexture(gl.TEXTURE1);
    gl.bindTexture(gl.TEXTURE_2D, this.order);
    const u = this.uniforms;
    gl.uniform1i(u.uData, 0);
    gl.uniform1i(u.uOrder, 1);
    gl.uniformMatrix4fv(u.uModelView, false, view.modelView);
    gl.uniformMatrix4fv(u.uProj, false, view.projection);
    gl.uniform2f(u.uViewport, w, h);
    gl.uniform2f(u.uFocal, (view.projection[0] * w) / 2, (view.projection[5] * h) / 2);
    gl.uniform1f(u.uOrtho, view.orthographic ? 1 : 0);
    gl.uniform1i(u.uCount, this.drawn);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
    gl.bindBuffer(gl.PIXEL_PACK_BUFFER, this.corners);
    gl.readPixels(0, 0, CORNER_ROW, rows, gl.RGBA_INTEGER, gl.UNSIGNED_INT, 0);
    gl.bindBuffer(gl.PIXEL_PACK_BUFFER, null);
  }



  destroy() {
    const gl = this.gl;
    this.target.release();
    gl.deleteProgram(this.project);
    gl.deleteProgram(this.program);
    gl.deleteVertexArray(this.vao);
    gl.deleteTexture(this.texture);
    gl.deleteTexture(this.order);
    gl.deleteTexture(this.cornerTexture);
    gl.deleteFramebuffer(this.cornerTarget);
    gl.deleteBuffer(this.elements);
    gl.deleteBuffer(this.corners);
  }
}



// IEEE half from a float (round to nearest, no NaN inputs).
const f32 = new Float32Array(1);
const u32 = new Uint32Array(f32.buffer);
export function toHalf(v: number): number {
  f32[0] = v;
  const x = u32[0];
  const sign = (x >>> 16) & 0x8000;
  const exp = ((x >>> 23) & 0xff) - 127 + 15;
  const mant = x & 0x7fffff;
  if (exp >= 31) return sign | 0x7c00;
  if (exp <= 0) {
    if (exp < -10) return sign;
    const m = (mant | 0x800000) >>> (1 - exp);
    return sign | ((m + 0x1000) >>> 13);
  }
  return (sign | (exp << 10) | (mant >>> 13)) + ((mant >>> 12) & 1);
}

// Two RGBA32UI texels per splat: the centre's float bits and the rgba8 colour; the covariance as
// halves over its own float scale (which keeps small covariances out of the half subnormals).
export function packTexels(data: SplatData): Uint32Array {
  const texels = new Uint32Array(8 * data.count);
  const fbits = new Float32Array(texels.buffer);
  const { centers: c, covariances: v, colors } = data;
  for (let i = 0; i < data.count; i++) {
    const o = 8 * i, k = 6 * i;
    fbits[o] = c[3 * i];
    fbits[o + 1] = c[3 * i + 1];
    fbits[o + 2] = c[3 * i + 2];
    texels[o + 3] = colors[i];
    const scale = Math.max(v[k], v[k + 3], v[k + 5]) || 1;
    const h = (a: number, b: number) => (toHalf(a / scale) | (toHalf(b / scale) << 16)) >>> 0;
    texels[o + 4] = h(v[k], v[k + 1]);
    texels[o + 5] = h(v[k + 2], v[k + 3]);
    texels[o + 6] = h(v[k + 4], v[k + 5]);
    fbits[o + 7] = scale;
  }
  return texels;
}
