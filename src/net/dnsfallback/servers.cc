#include "net/dnsfallback/dnsfallback.h"

namespace vd::dnsfallback {

// The compiled-in relay map: 11 regions (1 to 5 and 7 to 12), 23 relay
// servers reached by address, so bootstrap DNS needs no DNS at all.
const std::string_view kCompiledDERPMap =
    R"json({"Regions":{"1":{"RegionID":1,"RegionCode":"r1","RegionName":"r1","Nodes":[{"Name":"1a","RegionID":1)json"
    R"json(,"HostName":"derp1.veldrosin.net","IPv4":"192.0.2.11","IPv6":"2001:db8:1::1","CanPort80":true},{"Nam)json"
    R"json(e":"1b","RegionID":1,"HostName":"derp1b.veldrosin.net","IPv4":"198.51.100.11","IPv6":"2001:db8:1::2")json"
    R"json(,"CanPort80":true},{"Name":"1c","RegionID":1,"HostName":"derp1c.veldrosin.net","IPv4":"203.0.113.11")json"
    R"json(,"IPv6":"2001:db8:1::3","CanPort80":true}]},"2":{"RegionID":2,"RegionCode":"r2","RegionName":"r2","N)json"
    R"json(odes":[{"Name":"2a","RegionID":2,"HostName":"derp2.veldrosin.net","IPv4":"192.0.2.12","IPv6":"2001:d)json"
    R"json(b8:2::1","CanPort80":true},{"Name":"2b","RegionID":2,"HostName":"derp2b.veldrosin.net","IPv4":"198.5)json"
    R"json(1.100.12","IPv6":"2001:db8:2::2","CanPort80":true},{"Name":"2c","RegionID":2,"HostName":"derp2c.veld)json"
    R"json(rosin.net","IPv4":"203.0.113.12","IPv6":"2001:db8:2::3","CanPort80":true}]},"3":{"RegionID":3,"Regio)json"
    R"json(nCode":"r3","RegionName":"r3","Nodes":[{"Name":"3a","RegionID":3,"HostName":"derp3.veldrosin.net","I)json"
    R"json(Pv4":"192.0.2.13","IPv6":"2001:db8:3::1","CanPort80":true},{"Name":"3b","RegionID":3,"HostName":"der)json"
    R"json(p3b.veldrosin.net","IPv4":"198.51.100.13","IPv6":"2001:db8:3::2","CanPort80":true},{"Name":"3c","Reg)json"
    R"json(ionID":3,"HostName":"derp3c.veldrosin.net","IPv4":"203.0.113.13","IPv6":"2001:db8:3::3","CanPort80":)json"
    R"json(true}]},"4":{"RegionID":4,"RegionCode":"r4","RegionName":"r4","Nodes":[{"Name":"4a","RegionID":4,"Ho)json"
    R"json(stName":"derp4.veldrosin.net","IPv4":"192.0.2.14","IPv6":"2001:db8:4::1","CanPort80":true},{"Name":")json"
    R"json(4b","RegionID":4,"HostName":"derp4b.veldrosin.net","IPv4":"198.51.100.14","IPv6":"2001:db8:4::2","Ca)json"
    R"json(nPort80":true},{"Name":"4c","RegionID":4,"HostName":"derp4c.veldrosin.net","IPv4":"203.0.113.14","IP)json"
    R"json(v6":"2001:db8:4::3","CanPort80":true}]},"5":{"RegionID":5,"RegionCode":"r5","RegionName":"r5","Nodes)json"
    R"json(":[{"Name":"5a","RegionID":5,"HostName":"derp5.veldrosin.net","IPv4":"192.0.2.15","IPv6":"2001:db8:5)json"
    R"json(::1","CanPort80":true}]},"7":{"RegionID":7,"RegionCode":"r7","RegionName":"r7","Nodes":[{"Name":"7a")json"
    R"json(,"RegionID":7,"HostName":"derp7.veldrosin.net","IPv4":"192.0.2.17","IPv6":"2001:db8:7::1","CanPort80)json"
    R"json(":true},{"Name":"7b","RegionID":7,"HostName":"derp7b.veldrosin.net","IPv4":"198.51.100.17","IPv6":"2)json"
    R"json(001:db8:7::2","CanPort80":true},{"Name":"7c","RegionID":7,"HostName":"derp7c.veldrosin.net","IPv4":")json"
    R"json(203.0.113.17","IPv6":"2001:db8:7::3","CanPort80":true}]},"8":{"RegionID":8,"RegionCode":"r8","Region)json"
    R"json(Name":"r8","Nodes":[{"Name":"8a","RegionID":8,"HostName":"derp8.veldrosin.net","IPv4":"192.0.2.18",")json"
    R"json(IPv6":"2001:db8:8::1","CanPort80":true}]},"9":{"RegionID":9,"RegionCode":"r9","RegionName":"r9","Nod)json"
    R"json(es":[{"Name":"9a","RegionID":9,"HostName":"derp9.veldrosin.net","IPv4":"192.0.2.19","IPv6":"2001:db8)json"
    R"json(:9::1","CanPort80":true},{"Name":"9b","RegionID":9,"HostName":"derp9b.veldrosin.net","IPv4":"198.51.)json"
    R"json(100.19","IPv6":"2001:db8:9::2","CanPort80":true},{"Name":"9c","RegionID":9,"HostName":"derp9c.veldro)json"
    R"json(sin.net","IPv4":"203.0.113.19","IPv6":"2001:db8:9::3","CanPort80":true}]},"10":{"RegionID":10,"Regio)json"
    R"json(nCode":"r10","RegionName":"r10","Nodes":[{"Name":"10a","RegionID":10,"HostName":"derp10.veldrosin.ne)json"
    R"json(t","IPv4":"192.0.2.20","IPv6":"2001:db8:a::1","CanPort80":true}]},"11":{"RegionID":11,"RegionCode":")json"
    R"json(r11","RegionName":"r11","Nodes":[{"Name":"11a","RegionID":11,"HostName":"derp11.veldrosin.net","IPv4)json"
    R"json(":"192.0.2.21","IPv6":"2001:db8:b::1","CanPort80":true}]},"12":{"RegionID":12,"RegionCode":"r12","Re)json"
    R"json(gionName":"r12","Nodes":[{"Name":"12a","RegionID":12,"HostName":"derp12.veldrosin.net","IPv4":"192.0)json"
    R"json(.2.22","IPv6":"2001:db8:c::1","CanPort80":true}]}}})json";

}  // namespace vd::dnsfallback
