#version 440
// Video surface: colour from the frame texture, alpha from the frame itself (pixel
// frames) or from the window's alpha plane, converted between SDR and scRGB.
// Colour textures hold premultiplied colour; the output is premultiplied, as the scene
// graph blends.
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

const float kScrgbToReferenceWhite = 0.3940886557;  // 80 / 203 nits
const float kShoulderStart = 0.75;
const float kMinAlpha = 0.0001;

vec3 srgbEncode(vec3 x)
{
    vec3 low = x * 12.92;
    vec3 high = 1.055 * pow(max(x, vec3(0.0)), vec3(1.0 / 2.4)) - 0.055;
    return mix(high, low, vec3(lessThan(x, vec3(0.0031308))));
}

vec3 srgbDecode(vec3 x)
{
    vec3 low = x / 12.92;
    vec3 high = pow(max((x + 0.055) / 1.055, vec3(0.0)), vec3(2.4));
    return mix(high, low, vec3(lessThan(x, vec3(0.04045))));
}

void main()
{
    vec4 c = texture(colorTexture, uv);
    float a = color.w > 0.5 ? c.a : texture(alphaTexture, uv * alphaScale).r;
    vec3 rgb;
    if (color.x > 0.5) {
        if (color.y < 0.5) {
            rgb = max(c.rgb * kScrgbToReferenceWhite / max(a, kMinAlpha), vec3(0.0));
            float peak = max(rgb.r, max(rgb.g, rgb.b));
            if (peak > kShoulderStart) {
                float s = peak - kShoulderStart;
                float m = kShoulderStart + 0.25 * s / (s + 0.25);
                rgb *= m / peak;
            }
            rgb = srgbEncode(rgb) * a;
        } else {
            rgb = c.rgb;
        }
        if (a <= 0.0)
            rgb = vec3(0.0);
    } else {
        rgb = min(c.rgb, vec3(a));
        if (color.y > 0.5)
            rgb = srgbDecode(rgb / max(a, kMinAlpha)) * a * color.z;
    }
    fragColor = vec4(rgb, a) * opacity;
}
