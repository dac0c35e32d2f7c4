// Exponential-squared distance fog.

fn apply_fog(color: vec3<f32>, distance: f32) -> vec3<f32> {
    let density = view.fog.w;
    if (density <= 0.0) {
        return color;
    }
    let x = density * distance;
    let f = exp(-(x * x));
    return mix(view.fog.rgb, color, clamp(f, 0.0, 1.0));
}
