#version 440
// Remote-window surface: colour from the decoded frame, coverage from the alpha plane,
// written premultiplied as the scene graph blends.
layout(location = 0) in vec2 vTexcoord;
layout(location = 0) out vec4 fragColor;

layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
};
layout(binding = 1) uniform sampler2D colorTexture;
layout(binding = 2) uniform sampler2D alphaTexture;

void main()
{
    vec3 rgb = texture(colorTexture, vTexcoord).rgb;
    float alpha = texture(alphaTexture, vTexcoord).r * qt_Opacity;
    fragColor = vec4(rgb * alpha, alpha);
}
