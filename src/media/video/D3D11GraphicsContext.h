#pragma once
// The graphics device a decoder works on. There is no Direct3D here: Qt Quick renders with
// OpenGL and every decoded frame is a CPU image, so a context carries no device. The type
// keeps its name so that decoders, probes and the controller pass it around as they would
// on a machine with a device; its members stay null.
//
// Threads: immutable after creation; shared freely.

// Opaque device interfaces; never defined here.
struct ID3D11Device;
struct ID3D11DeviceContext;
struct ID3D10Multithread;
struct ID3D11Texture2D;

namespace zorvanesse::media {

struct D3D11GraphicsContext {
  ID3D11Device* device = nullptr;
  ID3D11DeviceContext* context = nullptr;
  ID3D10Multithread* multithread = nullptr;
};

}  // namespace zorvanesse::media
