struct WeightedReactiveResolveOut {
    @location(0) color: vec4<f32>,
    @location(1) reactive: f32,
};

@fragment
fn fs_weighted_transparency_resolve(@builtin(position) position: vec4<f32>) -> WeightedReactiveResolveOut {
    let resolved = weighted_resolve_color(position);
    var out: WeightedReactiveResolveOut;
    out.color = resolved;
    out.reactive = resolved.a;
    return out;
}
