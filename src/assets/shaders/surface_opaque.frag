#version 440
// Video surface, opaque SDR video frame on an SDR swap chain: alpha is 1 everywhere, so
// the SDR branch reduces to the frame's colour and the alpha plane is not sampled.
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

void main()
{
    fragColor = vec4(texture(colorTexture, uv).rgb, 1.0) * opacity;
}
