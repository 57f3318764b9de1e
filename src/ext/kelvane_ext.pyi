"""Kelvane companion module: arrays in and out, analysis groups, parallel constructions"""
