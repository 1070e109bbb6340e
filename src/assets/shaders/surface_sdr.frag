#version 440
// Video surface, SDR frame on an SDR swap chain: the general shader's SDR branch alone,
// so that software rasterisers do not pay for the transfer functions per pixel.
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 fragColor;

layout(std140, binding = 0) uniform Params {
    mat4 matrix;
    float opacity;
    float pad;
    vec2 alphaScale;
    vec4 color;
};
layout(binding = 1) uniform sampler2D colorTexture;
layout(binding = 2) uniform sampler2D alphaTexture;

void main()
{
    vec4 c = texture(colorTexture, uv);
    float a = color.w > 0.5 ? c.a : texture(alphaTexture, uv * alphaScale).r;
    fragColor = vec4(min(c.rgb, vec3(a)), a) * opacity;
}
