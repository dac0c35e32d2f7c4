
@fragment
fn fs_weighted_transparency_resolve(@builtin(position) position: vec4<f32>) -> @location(0) vec4<f32> {
    return weighted_resolve_color(position);
}
