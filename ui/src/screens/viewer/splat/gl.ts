// What the splat passes share on WebGL2: programs, textures, the full-screen triangle and the
// lower-resolution target that moving frames are drawn into.

// A triangle that covers the viewport.
export const COVER = `#version 300 es
void main() {
  gl_Position = vec4(float((gl_VertexID & 1) * 4) - 1.0, float((gl_VertexID & 2) * 2) - 1.0, 0.0, 1.0);
}`;

export function texture(gl: WebGL2RenderingContext, format: number, width: number, height: number): WebGLTexture {
  const t = gl.createTexture()!;
  gl.bindTexture(gl.TEXTURE_2D, t);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.NEAREST);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.NEAREST);
  gl.texStorage2D(gl.TEXTURE_2D, 1, format, width, Math.max(1, height));
  return t;
}

export function link(gl: WebGL2RenderingContext, vertex: string, fragment: string): WebGLProgram {
  const program = gl.createProgram()!;
  for (const [type, source] of [[gl.VERTEX_SHADER, vertex], [gl.FRAGMENT_SHADER, fragment]] as const) {
    const shader = gl.createShader(type)!;
    gl.shaderSource(shader, source);
    gl.compileShader(shader);
    if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) throw new Error(`splat shader: ${gl.getShaderInfoLog(shader)}`);
    gl.attachShader(program, shader);
    gl.deleteShader(shader);
  }
  gl.linkProgram(program);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) throw new Error(`splat program: ${gl.getProgramInfoLog(program)}`);
  return program;
}

// The size of a frame at `scale` of the drawing buffer's resolution, with the state both passes
// draw in (no depth test, no culling, no blending).
export function startFrame(gl: WebGL2RenderingContext, scale: number): [number, number] {
  gl.disable(gl.DEPTH_TEST);
  gl.disable(gl.CULL_FACE);
  gl.disable(gl.BLEND);
  return [Math.max(1, Math.round(gl.drawingBufferWidth * scale)), Math.max(1, Math.round(gl.drawingBufferHeight * scale))];
}

// Uploads the first `items` of `data` (`words` u32 per item, `texels` texels per item, `row`
// items per texture row) into the bound texture: the full rows, then what is left of the last.
export function uploadRows(gl: WebGL2RenderingContext, data: Uint32Array, items: number, row: number, texels: number, words: number, format: number) {
  const full = Math.floor(items / row), rest = items - full * row;
  if (full > 0) gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, row * texels, full, format, gl.UNSIGNED_INT, data.subarray(0, full * row * words));
  if (rest > 0) gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, full, rest * texels, 1, format, gl.UNSIGNED_INT, data.subarray(full * row * words, items * words));
}

// Where a frame is drawn: the canvas's drawing buffer, or a smaller renderbuffer that is then
// stretched onto it.
export class ScaledTarget {
  private low: { fb: WebGLFramebuffer; rb: WebGLRenderbuffer; w: number; h: number } | null = null;

  constructor(private readonly gl: WebGL2RenderingContext) {}

  // Binds the target of a w×h frame and its viewport; answers whether `finish` must stretch it.
  begin(w: number, h: number): boolean {
    const gl = this.gl;
    const scaled = w !== gl.drawingBufferWidth || h !== gl.drawingBufferHeight;
    if (!scaled) gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    else {
      if (!this.low || this.low.w !== w || this.low.h !== h) {
        this.release();
        const fb = gl.createFramebuffer()!, rb = gl.createRenderbuffer()!;
        gl.bindRenderbuffer(gl.RENDERBUFFER, rb);
        gl.renderbufferStorage(gl.RENDERBUFFER, gl.RGBA8, w, h);
        gl.bindFramebuffer(gl.FRAMEBUFFER, fb);
        gl.framebufferRenderbuffer(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.RENDERBUFFER, rb);
        this.low = { fb, rb, w, h };
      }
      gl.bindFramebuffer(gl.FRAMEBUFFER, this.low.fb);
    }
    gl.viewport(0, 0, w, h);
    return scaled;
  }

  // Stretches the smaller frame onto the canvas.
  finish() {
    const gl = this.gl, low = this.low!;
    gl.bindFramebuffer(gl.READ_FRAMEBUFFER, low.fb);
    gl.bindFramebuffer(gl.DRAW_FRAMEBUFFER, null);
    gl.blitFramebuffer(0, 0, low.w, low.h, 0, 0, gl.drawingBufferWidth, gl.drawingBufferHeight, gl.COLOR_BUFFER_BIT, gl.LINEAR);
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
  }

  release() {
    if (!this.low) return;
    this.gl.deleteFramebuffer(this.low.fb);
    this.gl.deleteRenderbuffer(this.low.rb);
    this.low = null;
  }
}
