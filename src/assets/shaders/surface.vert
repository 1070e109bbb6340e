#version 440
// Remote-window surface: a textured quad.
layout(location = 0) in vec4 position;
layout(location = 1) in vec2 texcoord;
layout(location = 0) out vec2 vTexcoord;

layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
};

void main()
{
    vTexcoord = texcoord;
    gl_Position = qt_Matrix * position;
}
