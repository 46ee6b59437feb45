.pragma library
// Subscription bodies in the engine-configuration form: servers at the scripted daemon's
// addresses (10.0.0.<n+1> for server n), notices that open sections, a balancer and a hysteria server.

function server(name, n) {
  return {
    remarks: name, outbounds: [
      {
        tag: 'proxy',
        protocol: 'trojan',
        settings: {servers: [{address: '10.0.0.' + (n + 1), port: 443, password: 'p'}]}
      },
      {tag: 'direct', protocol: 'freedom'}
    ]
  }
}
function hysteria(name, n) {
  return {
    remarks: name, outbounds: [{
      tag: 'proxy',
      protocol: 'hysteria',
      settings: {servers: [{address: '10.0.0.' + (n + 1), port: 443, password: 'p'}]}
    }]
  }
}
function balancer(name, a, b) {
  return {
    remarks: name,
        outbounds:
            [
              {
                tag: 'b1',
                protocol: 'trojan',
                settings: {servers: [{address: '10.0.0.' + (a + 1), port: 443, password: 'p'}]}
              },
              {
                tag: 'b2',
                protocol: 'trojan',
                settings: {servers: [{address: '10.0.0.' + (b + 1), port: 443, password: 'p'}]}
              }
            ],
        routing: {
          balancers: [{tag: 'auto', selector: ['b']}],
          rules: [{type: 'field', network: 'tcp,udp', balancerTag: 'auto'}]
        }
  }
}
function notice(title) {
  return { remarks: title, outbounds: [{protocol: 'freedom'}] }
}
function body(entries) { return JSON.stringify(entries) }
