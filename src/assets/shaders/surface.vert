#version 440
// Video surface: a textured rectangle in the scene graph's coordinates.
layout(location = 0) in vec4 position;
layout(location = 1) in vec2 texCoord;
layout(location = 0) out vec2 uv;

// 160 bytes, shared with the fragment stage; AlphaShader writes the first 96 for image
// frames and all of it for planar frames.
layout(std140, binding = 0) uniform Params {
    mat4 matrix;       // offset 0
    float opacity;     // offset 64
    float pad;         // offset 68
    vec2 alphaScale;   // offset 72
    vec4 color;        // offset 80: scRGB frame, HDR output, SDR white scale, pixel frame
    vec4 yuvToR;       // offset 96: R' from the Y', Cb, Cr samples and 1
    vec4 yuvToG;       // offset 112
    vec4 yuvToB;       // offset 128
    vec4 chromaMap;    // offset 144: chroma coordinates = uv * xy + zw
};

out gl_PerVertex { vec4 gl_Position; };

void main()
{
    uv = texCoord;
    gl_Position = matrix * position;
}
