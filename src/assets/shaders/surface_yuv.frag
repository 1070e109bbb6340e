#version 440
// Video surface, planar Y'CbCr frame: one texture per plane, converted to R'G'B' with the
// frame's matrix and range (folded into three rows), then drawn as the SDR branch of the
// general shader draws an SDR frame through the window's alpha and on an HDR output.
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
layout(binding = 2) uniform sampler2D alphaTexture;
layout(binding = 3) uniform sampler2D cbTexture;
layout(binding = 4) uniform sampler2D crTexture;

const float kMinAlpha = 0.0001;

vec3 srgbDecode(vec3 x)
{
    vec3 low = x / 12.92;
    vec3 high = pow(max((x + 0.055) / 1.055, vec3(0.0)), vec3(2.4));
    return mix(high, low, vec3(lessThan(x, vec3(0.04045))));
}

void main()
{
    vec2 c = uv * chromaMap.xy + chromaMap.zw;
    vec4 yuv = vec4(texture(colorTexture, uv).r, texture(cbTexture, c).r,
                    texture(crTexture, c).r, 1.0);
    vec3 rgb = clamp(vec3(dot(yuvToR, yuv), dot(yuvToG, yuv), dot(yuvToB, yuv)), 0.0, 1.0);
    float a = texture(alphaTexture, uv * alphaScale).r;
    rgb = min(rgb, vec3(a));
    if (color.y > 0.5)
        rgb = srgbDecode(rgb / max(a, kMinAlpha)) * a * color.z;
    fragColor = vec4(rgb, a) * opacity;
}
