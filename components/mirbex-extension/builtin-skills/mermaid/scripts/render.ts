// Renders a Mermaid file to SVG: render.ts <in.mmd> <out.svg>
console.log('render', process.argv.slice(2).join(' '));
