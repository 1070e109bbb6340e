#version 440
// Video surface, opaque planar Y'CbCr frame on an SDR swap chain: the planar shader
// without the alpha plane and the HDR output.
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 fragColor;

layout(std140, binding = 0) uniform Params {
    mat4 matrix;
    float opacity;
    float pad;
    vec2 alphaScale;
    vec4 color;
    vec4 yuvToR;
    vec4 yuvToG;
    vec4 yuvToB;
    vec4 chromaMap;
};
layout(binding = 1) uniform sampler2D colorTexture;  // the luma plane
layout(binding = 3) uniform sampler2D cbTexture;
layout(binding = 4) uniform sampler2D crTexture;

void main()
{
    vec2 c = uv * chromaMap.xy + chromaMap.zw;
    vec4 yuv = vec4(texture(colorTexture, uv).r, texture(cbTexture, c).r,
                    texture(crTexture, c).r, 1.0);
    vec3 rgb = clamp(vec3(dot(yuvToR, yuv), dot(yuvToG, yuv), dot(yuvToB, yuv)), 0.0, 1.0);
    fragColor = vec4(rgb, 1.0) * opacity;
}
